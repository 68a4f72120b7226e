// The one entrance for events: releases and cancels take effect at once,
// requests start Read calls, every other event is admitted, gated, copied
// and queued for the event handler thread.
#include <cstdlib>
#include <cstring>

#include "event_record.h"
#include "plugin_call.h"
#include "service_core.h"

namespace {

// FlatPluginEvent calls that may be inside the core; the core's destructor
// waits for them.
std::atomic<int> g_eventCalls{0};

// Counts a router that found the core running, for as long as it may touch
// the queue, the trigger or the plugin table.
class RunningScope {
  public:
    RunningScope(std::atomic<int>& active, bool (*running)(const void*), const void* core)
        : m_active(active) {
        // The first test keeps callers of a stopped core off the counter
        // altogether, so that Stop sees it reach zero however hard plugins
        // keep sending.
        if (!running(core)) return;
        m_active.fetch_add(1);
        m_entered = running(core);
        if (!m_entered) m_active.fetch_sub(1);
    }
    ~RunningScope() {
        if (m_entered) m_active.fetch_sub(1);
    }
    RunningScope(const RunningScope&) = delete;
    RunningScope& operator=(const RunningScope&) = delete;
    explicit operator bool() const { return m_entered; }

  private:
    std::atomic<int>& m_active;
    bool m_entered = false;
};

}  // namespace

extern "C" int32_t FlatPluginEvent(const _PlugInEvent* event, PlugInEventResult* result) {
    g_eventCalls.fetch_add(1);
    if (ServiceCore* core = g_pDVRCore.load()) {
        core->routeEvent(event, result);
    } else if (event != nullptr && result != nullptr) {
        result->status = PE_STOPPING;
    }
    g_eventCalls.fetch_sub(1);
    return 0;
}

void ServiceCore::waitForEventCallsToLeave() {
    while (g_eventCalls.load() != 0) pt::psleep(1);
}

int32_t ServiceCore::routeEvent(const _PlugInEvent* event, PlugInEventResult* result) {
    if (event == nullptr) return 0;
    // Read the sender's record once: it may change it on another thread.
    _PlugInEvent record;
    std::memcpy(&record, event, sizeof record);
    const int32_t status = route(record);
    if (result != nullptr) result->status = status;
    return 0;
}

void ServiceCore::releaseBuffer(void* data, uint32_t holder) {
    if (releaseData(data, holder)) {
        // Open the gate before the address can be handed out again.
        releaseWaiter(data);
        std::free(data);
    }
}

void ServiceCore::postTrigger() { m_pEventTrigger->post(); }

int32_t ServiceCore::route(const _PlugInEvent& event) {
    auto running = [](const void* core) {
        return static_cast<const ServiceCore*>(core)->m_state.load() == State::Running;
    };
    switch (vrv::kindOf(event.sourceId, event.flags)) {
        case vrv::EventKind::Release: {
            // Buffers can be given back in every state, so that what plugins
            // kept is freed even while the core stops.
            releaseBuffer(event.data, event.sourceId);
            if (RunningScope scope(m_activeRouters, running, this); scope) postTrigger();
            return PE_OK;
        }
        case vrv::EventKind::Cancel: {
            m_replyGates->cancel(event.replyCookie);
            if (RunningScope scope(m_activeRouters, running, this); scope) postTrigger();
            return PE_OK;
        }
        case vrv::EventKind::Request: {
            RunningScope scope(m_activeRouters, running, this);
            if (!scope) return PE_STOPPING;
            return routeRequest(event);
        }
        case vrv::EventKind::Event: {
            RunningScope scope(m_activeRouters, running, this);
            if (!scope) return PE_STOPPING;
            return queueEvent(event);
        }
    }
    return PE_OK;
}

int32_t ServiceCore::routeRequest(const _PlugInEvent& event) {
    m_replyGates->uncancel(event.replyCookie);
    const uint32_t match = vrv::requestMatchWord(event.eventClass);
    const PluginTable& table = pluginTable();
    for (const PluginRoute& plugin : table.plugins) {
        if (!plugin.acceptsRead || !vrv::masksMatch(plugin.services, event.flags, match)) continue;
        CallEnvelope call = makeCallEnvelope(PLUGIN_ENTRY_READ);
        PlugInReadIn& in = call.record.read;
        in.size = sizeof in;
        in.version = 1;
        in.threaded = 1;
        in.length = event.length;
        in.data = event.data;
        in.replyCookie = event.replyCookie;
        ResultEnvelope result = makeResultEnvelope(PLUGIN_ENTRY_READ);
        result.record.read.size = sizeof result.record.read;
        result.record.read.version = 1;
        PluginCall::launch(m_replyGates, plugin.pfnRead, plugin.calls, call, result);
    }
    postTrigger();
    return PE_OK;
}

int32_t ServiceCore::admitVideo(const _PlugInEvent& event) {
    vrv::MutexLock lock(m_sourceLock);
    if (event.startMark == PE_START_MARK) {
        m_sources[event.sourceId] = 0;
    } else {
        auto it = m_sources.find(event.sourceId);
        if (it == m_sources.end()) return PE_NOT_ADMITTED;
        if (it->second >= PE_FRAMES_PER_START) {
            m_sources.erase(it);
            return PE_FRAME_LIMIT;
        }
        ++it->second;
    }
    if (m_throttling.load()) {
        m_sources.erase(event.sourceId);
        return PE_THROTTLED;
    }
    return PE_OK;
}

void ServiceCore::forgetSource(uint32_t sourceId) {
    vrv::MutexLock lock(m_sourceLock);
    m_sources.erase(sourceId);
}

int32_t ServiceCore::queueEvent(const _PlugInEvent& event) {
    const bool video = vrv::isVideoEvent(event.flags, event.eventClass);
    if (video) {
        const int32_t admission = admitVideo(event);
        if (admission != PE_OK) return admission;
    }

    void* copy = nullptr;
    uint32_t length = 0;
    if (event.data != nullptr && event.length != 0) {
        copy = std::malloc(event.length);
        if (copy == nullptr) {
            // The next event of this source needs a start mark again.
            if (video) forgetSource(event.sourceId);
            return PE_NO_MEMORY;
        }
        std::memcpy(copy, event.data, event.length);
        length = event.length;
    }

    if (event.replyCookie != 0) {
        Waiter* waiter = m_replyGates->waiterForReply(event.replyCookie);
        if (waiter == nullptr) {
            std::free(copy);
            return PE_NO_WAITER;
        }
        if (copy != nullptr) {
            waiter->gate.wait();
            if (m_state.load() != State::Running) {
                // Stopping opened the gate; nothing will be delivered now.
                std::free(copy);
                return PE_STOPPING;
            }
            m_replyGates->setPending(waiter, copy);
        }
    }

    _PlugInEvent queued;
    std::memcpy(&queued, &event, sizeof queued);
    queued.data = copy;
    queued.length = length;
    bool queuedOk;
    {
        vrv::MutexLock lock(m_queueLock);
        queuedOk = m_events.push(queued);
        if (queuedOk) m_queuedEvents.fetch_add(1, std::memory_order_release);
    }
    if (!queuedOk) {
        // A reply's gate waits for this buffer: open it again.
        if (copy != nullptr && event.replyCookie != 0) releaseWaiter(copy);
        std::free(copy);
        if (video) forgetSource(event.sourceId);
        return PE_NO_MEMORY;
    }
    postTrigger();
    return PE_OK;
}
