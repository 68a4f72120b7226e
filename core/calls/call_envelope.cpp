#include "call_envelope.h"

#include "boundary_record.h"

namespace {

void initEnvelopes(CallEnvelope& call, ResultEnvelope& result, PlugInEntry entry) {
    vrv::initRecord(call);
    call.entry = entry;
    vrv::initRecord(result);
    result.entry = entry;
}

}  // namespace

ReadCall makeReadCall(uint32_t length, void* data, uint32_t replyCookie) {
    ReadCall read;
    initEnvelopes(read.call, read.result, PLUGIN_ENTRY_READ);
    PlugInReadIn& in = read.call.record.read;
    vrv::initRecord(in);
    in.threaded = 1;
    in.length = length;
    in.data = data;
    in.replyCookie = replyCookie;
    vrv::initRecord(read.result.record.read);
    return read;
}

IoctlStartCall makeIoctlStartCall() {
    IoctlStartCall start;
    initEnvelopes(start.call, start.result, PLUGIN_ENTRY_IOCTL);
    PlugInIoctlIn& in = start.call.record.ioctl;
    vrv::initRecord(in);
    in.request = PE_IOCTL_START;
    // Request 1 carries no data: its block is only the 8-byte header.
    in.block.size = sizeof(PlugInBlockHeader);
    in.block.version = 1;
    PlugInIoctlOut& out = start.result.record.ioctl;
    vrv::initRecord(out);
    out.request = PE_IOCTL_START;
    vrv::initRecord(out.block);
    return start;
}
