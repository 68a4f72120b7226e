/*
 * Runs one plugin entry point on a call thread, with its own copy of the arguments and data.
 * launch admits the call at the plugin's gate, copies the data block and hands the object to the
 * thread, where execute calls the plugin and cleanup frees the copy and leaves the gate. Each
 * admission needs exactly one leave: launch does it when no thread starts, cleanup otherwise.
 * startReadThread and startIoctlThread fill in the envelopes for a threaded Read and a start
 * IOCTL.
 */
#include "plugin_call.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "plugin_info.h"
#include "plugin_thread.h"
#include "reply_gates.h"
#include "service_core.h"

// Zeroed as a whole, so fields a caller leaves unset, data pointers among them, are null or 0.
CallEnvelope makeCallEnvelope(PlugInEntry entry) {
    CallEnvelope call;
    std::memset(&call, 0, sizeof call);
    call.size = sizeof call;
    call.version = 1;
    call.entry = entry;
    return call;
}

ResultEnvelope makeResultEnvelope(PlugInEntry entry) {
    ResultEnvelope result;
    std::memset(&result, 0, sizeof result);
    result.size = sizeof result;
    result.version = 1;
    result.entry = entry;
    return result;
}

PluginCall::PluginCall(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint entry,
                       const std::shared_ptr<PluginCallGate>& calls, const CallEnvelope& call,
                       const ResultEnvelope& result)
    : m_gates(gates), m_entry(entry), m_calls(calls), m_call(call), m_result(result) {}

PluginCall::~PluginCall() { freeData(); }

// Null means that no call was started. The caller keeps its own data buffer in either case, since
// the call works on a copy.
pt::thread* PluginCall::launch(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint entry,
                               const std::shared_ptr<PluginCallGate>& calls, const CallEnvelope& call,
                               const ResultEnvelope& result) {
    if (entry == nullptr) return nullptr;
    if (calls && !calls->tryEnter()) return nullptr;
    auto* pluginCall = new (std::nothrow) PluginCall(gates, entry, calls, call, result);
    pt::thread* thread = nullptr;
    // Once a thread is returned, the object is no longer launch's to delete.
    if (pluginCall != nullptr && pluginCall->copyData()) thread = runOnCallThread(pluginCall);
    if (thread == nullptr) {
        delete pluginCall;  // frees the copy
        if (calls) calls->leave();
    }
    return thread;
}

void** PluginCall::dataSlot() {
    switch (m_call.entry) {
        case PLUGIN_ENTRY_READ:
            return &m_call.record.read.data;
        case PLUGIN_ENTRY_WRITE:
            return &m_call.record.write.data;
        case PLUGIN_ENTRY_IOCTL:
            // Among IOCTLs only a targeted one has its data copied; for other requests the block's
            // pointer is neither copied nor freed here.
            return m_call.record.ioctl.request == PE_IOCTL_TARGETED ? &m_call.record.ioctl.block.data
                                                                    : nullptr;
        default:
            return nullptr;
    }
}

bool PluginCall::copyData() {
    void** slot = dataSlot();
    if (slot == nullptr || *slot == nullptr) return true;
    uint32_t length = 0;
    switch (m_call.entry) {
        case PLUGIN_ENTRY_READ:
            length = m_call.record.read.length;
            break;
        case PLUGIN_ENTRY_WRITE:
            length = m_call.record.write.length;
            break;
        default:
            length = m_call.record.ioctl.block.length;
            break;
    }
    // malloc(0) may return null, which would look like a failed allocation, so an empty block gets
    // one byte.
    void* copy = std::malloc(length != 0 ? length : 1);
    if (copy == nullptr) {
        *slot = nullptr;  // never free the caller's buffer
        return false;
    }
    std::memcpy(copy, *slot, length);
    *slot = copy;
    return true;
}

// Clearing the slot makes a second call harmless: cleanup frees the copy first, and the destructor
// calls this again.
void PluginCall::freeData() {
    void** slot = dataSlot();
    if (slot == nullptr || *slot == nullptr) return;
    std::free(*slot);
    *slot = nullptr;
}

void PluginCall::execute() {
    // A call that was started just before the plugin began to close, and
    // has not reached it yet, is dropped: no Read or IOCTL begins after
    // Close.
    if (m_calls && m_calls->closed()) return;
    // Set before the plugin is entered, under the cookie of this Read; cleanup clears it with the
    // same cookie on the same thread.
    if (m_call.entry == PLUGIN_ENTRY_READ)
        m_gates->setWaiter(m_call.record.read.replyCookie, pthread_self(), true);
    m_entry(&m_call.record, &m_result.record);
}

// Leaving the gate comes last: once the count of admitted calls reaches 0, the library may be
// released.
void PluginCall::cleanup() {
    if (m_call.entry == PLUGIN_ENTRY_READ)
        m_gates->setWaiter(m_call.record.read.replyCookie, pthread_self(), false);
    freeData();
    // From here on no code of the plugin runs on this thread.
    if (m_calls) m_calls->leave();
}

// Returns true even when launch gives null, as it does when the plugin has no Read or its gate is
// closed; readThread tells whether a call was started.
bool startReadThread(ServiceCore* core, _PlugInInfo& plugin) {
    CallEnvelope call = makeCallEnvelope(PLUGIN_ENTRY_READ);
    PlugInReadIn& in = call.record.read;
    in.size = sizeof in;
    in.version = 1;
    in.threaded = 1;
    ResultEnvelope result = makeResultEnvelope(PLUGIN_ENTRY_READ);
    result.record.read.size = sizeof result.record.read;
    result.record.read.version = 1;
    plugin.readThread = PluginCall::launch(core->replyGates(), plugin.pfnRead, plugin.calls, call, result);
    return true;
}

bool startIoctlThread(ServiceCore* core, _PlugInInfo& plugin) {
    CallEnvelope call = makeCallEnvelope(PLUGIN_ENTRY_IOCTL);
    PlugInIoctlIn& in = call.record.ioctl;
    in.size = sizeof in;
    in.version = 1;
    in.request = PE_IOCTL_START;
    in.block.size = sizeof(PlugInBlockHeader);
    in.block.version = 1;
    ResultEnvelope result = makeResultEnvelope(PLUGIN_ENTRY_IOCTL);
    PlugInIoctlOut& out = result.record.ioctl;
    out.size = sizeof out;
    out.version = 1;
    out.request = PE_IOCTL_START;
    out.block.size = sizeof(PlugInBlockHeader);
    out.block.version = 1;
    plugin.ioctlThread = PluginCall::launch(core->replyGates(), plugin.pfnIoctl, plugin.calls, call, result);
    return true;
}
