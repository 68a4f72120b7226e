// SPDX-License-Identifier: MIT
#include "plugin_call.h"

#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>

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
                               const ResultEnvelope& result) {
    Target target{entry, &admission};
    launchAll(gates, &target, 1, call, result, UINT32_MAX);
    return target.thread;
}

void PluginCall::launchAll(const std::shared_ptr<ReplyGates>& gates, Target* targets, size_t n,
                           const CallEnvelope& call, const ResultEnvelope& result, uint32_t bound) {
    std::array<Target*, kMostTargets> admitted;
    size_t count = 0;
    for (Target& target : std::span(targets, n)) {
        const std::shared_ptr<CallAdmission>& admission = *target.admission;
        target.thread = nullptr;
        target.failure = Failure::NotWanted;
        if (target.entry == nullptr) continue;
        const auto outcome = admission ? admission->admitWithin(bound) : CallAdmission::Outcome::Admitted;
        if (outcome == CallAdmission::Outcome::AtBound) target.failure = Failure::AtBound;
        if (outcome != CallAdmission::Outcome::Admitted) continue;
        target.failure = Failure::NoResources;  // until its thread runs it
        admitted[count++] = &target;
    }
    // Each call is built on its thread: on a parked one only the data's copy
    // is allocated.
    std::array<ReservedThread*, kMostTargets> threads;
    std::array<pt::thread*, kMostTargets> started;
    reserveCallThreads(threads.data(), count);
    size_t built = 0;
    for (size_t i = 0; i < count; ++i) {
        if (threads[i] == nullptr) continue;
        const Target& target = *admitted[i];
        if (!callSlot(threads[i]).emplace(gates, target.entry, *target.admission, call, result).copyData()) {
            giveBack(threads[i]);  // frees the copy
            continue;
        }
        admitted[built] = admitted[i];
        threads[built++] = threads[i];
    }
    runOnReserved(threads.data(), started.data(), built);
    for (size_t i = 0; i < built; ++i) {
        if (started[i] == nullptr) {
            giveBack(threads[i]);
            continue;
        }
        admitted[i]->thread = started[i];
        admitted[i]->failure = Failure::None;
    }
    for (Target& target : std::span(targets, n))
        if (target.failure == Failure::NoResources && *target.admission) (*target.admission)->leave();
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
