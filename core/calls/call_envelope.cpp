// SPDX-License-Identifier: MIT
#include "call_envelope.h"

namespace {

// Builds the paired call and result records for a Read and for IOCTL request 1. Each maker stamps
// both envelopes with the same entry index first and fills the inner records after, because
// assigning a whole envelope also overwrites the union inside it.
void initEnvelopes(CallEnvelope& call, ResultEnvelope& result, PlugInEntry entry) {
    call = PE_RECORD_INIT(CallEnvelope);
    call.entry = entry;
    result = PE_RECORD_INIT(ResultEnvelope);
    result.entry = entry;
}

}  // namespace

ReadCall makeReadCall(uint32_t length, void* data, uint32_t replyCookie) {
    ReadCall read;
    initEnvelopes(read.call, read.result, PLUGIN_ENTRY_READ);
    PlugInReadIn& in = read.call.record.read;
    in = PE_RECORD_INIT(PlugInReadIn);
    in.threaded = 1;
    in.length = length;
    // Only the pointer is stored here, so the buffer must stay valid until PluginCall::launch has
    // made its private copy.
    in.data = data;
    in.replyCookie = replyCookie;
    read.result.record.read = PE_RECORD_INIT(PlugInReadOut);
    return read;
}

IoctlStartCall makeIoctlStartCall() {
    IoctlStartCall start;
    initEnvelopes(start.call, start.result, PLUGIN_ENTRY_IOCTL);
    PlugInIoctlIn& in = start.call.record.ioctl;
    in = PE_RECORD_INIT(PlugInIoctlIn);
    in.request = PE_IOCTL_START;
    // Request 1 carries no data: its block is only the 8-byte header.
    in.block.size = sizeof(PlugInBlockHeader);
    // The block carries a size and version of its own, separate from those of the in-record around
    // it.
    in.block.version = 1;
    PlugInIoctlOut& out = start.result.record.ioctl;
    out = PE_RECORD_INIT(PlugInIoctlOut);
    out.request = PE_IOCTL_START;
    out.block = PE_RECORD_INIT(PlugInBlockHeader);
    return start;
}
