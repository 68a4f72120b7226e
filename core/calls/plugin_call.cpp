// SPDX-License-Identifier: MIT
#include "plugin_call.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "call_admission.h"
#include "call_mark.h"
#include "call_thread_pool.h"
#include "reply_gates.h"

PluginCall::PluginCall(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint entry,
                       const std::shared_ptr<CallAdmission>& admission, const CallEnvelope& call,
                       const ResultEnvelope& result)
    : m_gates(gates), m_entry(entry), m_admission(admission), m_call(call), m_result(result) {}

PluginCall::~PluginCall() { freeData(); }

pt::thread* PluginCall::launch(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint entry,
                               const std::shared_ptr<CallAdmission>& admission, const CallEnvelope& call,
                               const ResultEnvelope& result, Failure* failure, uint32_t bound) {
    if (failure != nullptr) *failure = Failure::NotWanted;
    if (entry == nullptr) return nullptr;
    if (admission) {
        const CallAdmission::Outcome admitted = admission->admitWithin(bound);
        if (admitted == CallAdmission::Outcome::Refusing) return nullptr;
        if (admitted == CallAdmission::Outcome::AtBound) {
            if (failure != nullptr) *failure = Failure::AtBound;
            return nullptr;
        }
    }
    // The call is built on its thread: on a parked one only the data's copy
    // is allocated.
    ReservedThread* reserved = reserveCallThread();
    pt::thread* thread = nullptr;
    if (reserved != nullptr) {
        PluginCall* pluginCall = &callSlot(reserved).emplace(gates, entry, admission, call, result);
        if (pluginCall->copyData()) thread = runOnReserved(reserved);
        if (thread == nullptr) giveBack(reserved);  // frees the copy
    }
    if (failure != nullptr) *failure = thread != nullptr ? Failure::None : Failure::NoResources;
    if (thread == nullptr && admission) admission->leave();
    return thread;
}

// Only a request Read carries data: IOCTL request 1 has none.
bool PluginCall::copyData() {
    if (!isRead() || m_call.record.read.data == nullptr) return true;
    PlugInReadIn& in = m_call.record.read;
    void* copy = std::malloc(in.length != 0 ? in.length : 1);
    if (copy == nullptr) {
        in.data = nullptr;  // never free the caller's buffer
        return false;
    }
    std::memcpy(copy, in.data, in.length);
    in.data = copy;
    return true;
}

void PluginCall::freeData() {
    if (!isRead()) return;
    std::free(m_call.record.read.data);
    m_call.record.read.data = nullptr;
}

void PluginCall::execute() {
    // A call that was started just before the plugin began to close, and
    // has not reached it yet, is dropped: no Read or IOCTL begins after
    // Close.
    if (m_admission && m_admission->refusing()) return;
    if (isRead()) m_gates->addWaiter(m_call.record.read.replyCookie);
    const vrv::guard::CallMark mark(
        vrv::guard::markOf(m_admission ? m_admission->guardSlot() : -1, m_call.entry));
    m_entry(&m_call.record, &m_result.record);
}

void PluginCall::cleanup() {
    if (isRead()) {
        m_gates->removeWaiter(m_call.record.read.replyCookie);
        m_gates->readEnded(m_call.record.read.replyCookie);
    }
    freeData();
    // From here on no code of the plugin runs on this thread.
    if (m_admission) m_admission->leave();
}

pt::thread* startStartupRead(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint read,
                             const std::shared_ptr<CallAdmission>& admission) {
    const ReadCall startup = makeReadCall(0, nullptr, 0);
    return PluginCall::launch(gates, read, admission, startup.call, startup.result);
}

pt::thread* startIoctlStart(const std::shared_ptr<ReplyGates>& gates, PlugInEntryPoint ioctl,
                            const std::shared_ptr<CallAdmission>& admission) {
    const IoctlStartCall start = makeIoctlStartCall();
    return PluginCall::launch(gates, ioctl, admission, start.call, start.result);
}
