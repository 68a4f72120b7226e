// SPDX-License-Identifier: MIT
#include "request_reads.h"

#include <wx/log.h>

#include <atomic>

#include "call_admission.h"
#include "mutex.h"
#include "plugin_call.h"
#include "reply_gates.h"
#include "trace.h"

namespace {

// One episode lasts from the first Read that could not be started until a
// request whose Reads all started (or the stop). Shared by every core of the
// process: the threads and the memory that ran out are the process's.
struct Episode {
    vrv::Mutex lock;
    bool open GUARDED_BY(lock) = false;
    uint64_t reads GUARDED_BY(lock) = 0;     // Reads not started in this episode
    uint64_t requests GUARDED_BY(lock) = 0;  // requests that lost one or more
    std::atomic<bool> maybeOpen{false};      // lets requests that start pass without the lock
};

Episode& episode() {
    static auto* state = new Episode;  // never destroyed: a plugin thread may route at exit
    return *state;
}

void closeEpisode() {
    Episode& e = episode();
    uint64_t reads = 0, requests = 0;
    {
        vrv::MutexLock hold(e.lock);
        if (!e.open) return;
        e.open = false;
        e.maybeOpen.store(false, std::memory_order_relaxed);
        reads = e.reads;
        requests = e.requests;
        e.reads = e.requests = 0;
    }
    vrv::warnFromAnyThread(
        "%llu Read call(s) of %llu request(s) could not be started; their senders got PE_NO_MEMORY",
        static_cast<unsigned long long>(reads), static_cast<unsigned long long>(requests));
}

}  // namespace

RequestReads::RequestReads(const std::shared_ptr<ReplyGates>& gates, const ReadCall& read, uint32_t reads)
    : m_gates(gates), m_read(read) {
    m_gates->readStarting(m_read.call.record.read.replyCookie, reads);
}

void RequestReads::start(PlugInEntryPoint read, const std::shared_ptr<CallAdmission>& admission,
                         const std::string& plugin) {
    PluginCall::Failure failure = PluginCall::Failure::None;
    const bool started = PluginCall::launch(m_gates, read, admission, m_read.call, m_read.result, &failure,
                                            PE_MAX_CALLS_PER_PLUGIN) != nullptr;
    // Counted when the request began, and never to run.
    if (!started) m_gates->readEnded(m_read.call.record.read.replyCookie);
    if (started) {
        ++m_started;
        if (admission && admission->boundEpisodeOpen()) {
            if (const uint64_t refused = admission->endBoundEpisode())
                vrv::warnFromAnyThread("plugin %s takes Reads again; %llu were refused with PE_PLUGIN_BUSY",
                                       plugin.c_str(), static_cast<unsigned long long>(refused));
        }
    } else if (failure == PluginCall::Failure::NoResources) {
        ++m_failed;
    } else if (failure == PluginCall::Failure::AtBound) {
        ++m_atBound;
        if (admission->beginBoundEpisode())
            vrv::warnFromAnyThread(
                "plugin %s has %d calls running that have not returned; its further Reads are refused "
                "with PE_PLUGIN_BUSY until some return",
                plugin.c_str(), PE_MAX_CALLS_PER_PLUGIN);
    }
}

int32_t RequestReads::finish() {
    Episode& e = episode();
    if (m_failed == 0) {
        if (m_started != 0 && e.maybeOpen.load(std::memory_order_relaxed)) closeEpisode();
        return m_atBound == 0 ? PE_OK : PE_PLUGIN_BUSY;
    }
    bool first = false;
    {
        vrv::MutexLock hold(e.lock);
        first = !e.open;
        e.open = true;
        e.maybeOpen.store(true, std::memory_order_relaxed);
        e.reads += m_failed;
        e.requests += 1;
    }
    if (first)
        vrv::warnFromAnyThread(
            "%u of %u Read call(s) of a request could not be started (no thread or no memory); "
            "the sender gets PE_NO_MEMORY",
            static_cast<unsigned>(m_failed), static_cast<unsigned>(m_failed + m_started));
    return PE_NO_MEMORY;
}

void endReadStartEpisode() { closeEpisode(); }
