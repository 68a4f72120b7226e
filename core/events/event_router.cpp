#include "event_router.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <wx/log.h>

#include "delivery_queue.h"
#include "event_record.h"
#include "hold_registry.h"
#include "plugin_call.h"
#include "plugin_list.h"
#include "reply_gates.h"
#include "request_reads.h"
#include "run_state.h"

EventRouter::EventRouter(RunState& run, DeliveryQueue& queue, HoldRegistry& holds,
                         std::shared_ptr<ReplyGates> gates, const PluginList& plugins,
                         const std::atomic<bool>& throttling)
    : m_run(run),
      m_queue(queue),
      m_holds(holds),
      m_gates(std::move(gates)),
      m_plugins(plugins),
      m_throttling(throttling) {
    // Under memory pressure no copy is kept for recycling.
    m_holds.copies().watchPressure(m_throttling);
}

int32_t EventRouter::route(const _PlugInEvent& event) {
    switch (vrv::kindOf(event.sourceId, event.flags)) {
        case vrv::EventKind::Release: {
            // Only a loaded plugin holds buffers; the core's own hold ends
            // with its delivery pass, never by request.
            if (!isLoadedPlugin(event.sourceId)) return PE_NOT_HOLDER;
            // Buffers can be given back in every state, so that what plugins
            // kept is freed even while the core stops.
            endHold(m_holds, *m_gates, event.data, event.sourceId);
            if (RunState::Scope scope(m_run); scope) m_queue.wake();
            return PE_OK;
        }
        case vrv::EventKind::Cancel: {
            const bool recorded = m_gates->cancel(event.replyCookie);
            if (RunState::Scope scope(m_run); scope) m_queue.wake();
            return recorded ? PE_OK : PE_NO_MEMORY;
        }
        case vrv::EventKind::Request: {
            RunState::Scope scope(m_run);
            if (!scope) return PE_STOPPING;
            return routeRequest(event);
        }
        case vrv::EventKind::Event: {
            RunState::Scope scope(m_run);
            if (!scope) return PE_STOPPING;
            return queueEvent(event);
        }
    }
    return PE_OK;
}

bool EventRouter::isLoadedPlugin(uint32_t id) const {
    if (id == PE_CORE_ID) return false;
    const PluginTable& table = m_plugins.table();
    return std::any_of(table.plugins.begin(), table.plugins.end(),
                       [id](const PluginRoute& plugin) { return plugin.id == id; });
}

int32_t EventRouter::routeRequest(const _PlugInEvent& event) {
    m_gates->uncancel(event.replyCookie);
    const uint32_t match = vrv::requestMatchWord(event.eventClass);
    const ReadCall read = makeReadCall(event.length, event.data, event.replyCookie);
    RequestReads reads(m_gates, read);
    for (const PluginRoute& plugin : m_plugins.table().plugins) {
        if (!plugin.acceptsRead || !vrv::masksMatch(plugin.services, event.flags, match)) continue;
        reads.start(plugin.pfnRead, plugin.admission);
    }
    m_queue.wake();
    return reads.finish();
}

int32_t EventRouter::refuse(const _PlugInEvent& event, void* copy, int32_t status) {
    std::free(copy);
    // The next event of this source needs a start mark again.
    if (vrv::isVideoEvent(event.flags, event.eventClass)) m_video.forget(event.sourceId);
    return status;
}

int32_t EventRouter::queueEvent(const _PlugInEvent& event) {
    if (vrv::isVideoEvent(event.flags, event.eventClass)) {
        const int32_t admission = m_video.admit(event, m_throttling.load());
        if (admission != PE_OK) return admission;
    }

    void* copy = nullptr;
    uint32_t length = 0;
    if (event.data != nullptr && event.length != 0) {
        copy = m_holds.copies().take(event.length);
        if (copy == nullptr) return refuse(event, nullptr, PE_NO_MEMORY);
        std::memcpy(copy, event.data, event.length);
        length = event.length;
    }

    if (event.replyCookie != 0) {
        Waiter* waiter = m_gates->waiterForReply(event.replyCookie);
        if (waiter == nullptr) {
            std::free(copy);
            return PE_NO_WAITER;
        }
        if (copy != nullptr) {
            waiter->gate.wait();
            if (!m_run.running()) {
                // Stopping opened the gate; nothing will be delivered now.
                std::free(copy);
                return PE_STOPPING;
            }
            if (!m_gates->setPending(waiter, copy)) {
                waiter->gate.post();
                return refuse(event, copy, PE_NO_MEMORY);
            }
        }
    }

    // The event handler thread's own hold, in place from now on, keeps the
    // buffer alive until its delivery pass has ended, whatever receivers
    // release meanwhile; the room covers one hold per receiver.
    if (!m_holds.enter(copy, PE_CORE_ID, m_plugins.table().plugins.size())) {
        // A reply's gate waits for this buffer: open it again.
        if (copy != nullptr && event.replyCookie != 0) m_gates->releaseWaiter(copy);
        return refuse(event, copy, PE_NO_MEMORY);
    }

    _PlugInEvent queued;
    std::memcpy(&queued, &event, sizeof queued);
    queued.data = copy;
    queued.length = length;
    const DeliveryQueue::PushResult pushed = m_queue.push(queued);
    if (pushed.outcome != DeliveryQueue::Outcome::Queued) {
        // Ends the hold just made, which opens a reply's gate and frees.
        endHold(m_holds, *m_gates, copy, PE_CORE_ID);
        if (pushed.episodeBegins) warnQueueFull();
        return refuse(event, nullptr, PE_NO_MEMORY);
    }
    return PE_OK;
}

void EventRouter::warnQueueFull() const {
    // On the sender's thread: the log target is the application's, which
    // takes messages from any thread; a failure to format or store the
    // message must not reach the plugin.
    try {
        wxLogWarning(
            "The event queue is full (%zu bytes queued, limit %zu): events are refused with "
            "PE_NO_MEMORY until it has drained (%llu refused so far)",
            m_queue.charged(), m_queue.limit(), static_cast<unsigned long long>(m_queue.refused()));
    } catch (...) {
    }
}
