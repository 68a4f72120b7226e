// SPDX-License-Identifier: MIT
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
#include "trace.h"

namespace {

const char* admissionReason(int32_t status) {
    switch (status) {
        case PE_NOT_ADMITTED:
            return "video without a start mark since the source began or was removed";
        case PE_FRAME_LIMIT:
            return "video source past its frames per start mark; the source is removed";
        case PE_THROTTLED:
            return "memory is low and video is throttled; the source is removed";
        default:
            return "the video source could not be recorded";
    }
}

}  // namespace

int32_t vrv::traceRefusal(const _PlugInEvent& event, int32_t status, const char* reason) {
    VRV_TRACE("refused %s from 0x%08x (flags 0x%08x, class 0x%08x): %s", pe_status_name(status),
              static_cast<unsigned>(event.sourceId), static_cast<unsigned>(event.flags),
              static_cast<unsigned>(event.eventClass), reason);
    return status;
}

EventRouter::EventRouter(RunState& run, DeliveryQueue& queue, HoldRegistry& holds,
                         std::shared_ptr<ReplyGates> gates, const PluginList& plugins,
                         const std::atomic<bool>& throttling)
    : m_run(run),
      m_queue(queue),
      m_holds(holds),
      m_gates(std::move(gates)),
      m_plugins(plugins),
      m_throttling(throttling) {
    // Under memory pressure no copy is kept for recycling; the end of a
    // reply's copy opens its Read's gate.
    m_holds.copies().watchPressure(m_throttling);
    m_holds.copies().openGatesOf(*m_gates);
}

namespace {

// Static TLS: set and read on the routing thread only.
thread_local bool t_ownMessage = false;

}  // namespace

EventRouter::OwnMessage::OwnMessage() : m_outer(t_ownMessage) { t_ownMessage = true; }

EventRouter::OwnMessage::~OwnMessage() { t_ownMessage = m_outer; }

int32_t EventRouter::route(const _PlugInEvent& event) {
    switch (vrv::kindOf(event.sourceId, event.flags)) {
        case vrv::EventKind::Release: {
            // Only a loaded plugin holds buffers; the core's own hold ends
            // with its delivery pass, never by request.
            if (!isLoadedPlugin(event.sourceId))
                return vrv::traceRefusal(event, PE_NOT_HOLDER,
                                         "release under an ID that no loaded plugin has");
            // Buffers can be given back in every state, so that what plugins
            // kept is freed even while the core stops.
            m_holds.release(event.data, event.sourceId);
            if (m_run.running()) m_queue.wake();
            return PE_OK;
        }
        case vrv::EventKind::Cancel: {
            const bool recorded = m_gates->cancel(event.replyCookie);
            if (m_run.running()) m_queue.wake();
            return recorded ? PE_OK
                            : vrv::traceRefusal(event, PE_NO_MEMORY, "no memory to record the cancel");
        }
        case vrv::EventKind::Request: {
            if (!m_run.running())
                return vrv::traceRefusal(event, PE_STOPPING, "request while the service stops");
            return routeRequest(event);
        }
        case vrv::EventKind::Event: {
            if (!m_run.running())
                return vrv::traceRefusal(event, PE_STOPPING, "event while the service stops");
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
    const uint32_t match = PE_REQUEST_MASK(event.eventClass);
    const ReadCall read = makeReadCall(event.length, event.data, event.replyCookie);
    const auto takes = [&](const PluginRoute& plugin) {
        return plugin.acceptsRead && vrv::masksMatch(plugin.services, event.flags, match);
    };
    const auto& plugins = m_plugins.table().plugins;
    const auto count = static_cast<uint32_t>(std::count_if(plugins.begin(), plugins.end(), takes));
    RequestReads reads(m_gates, read, count);
    for (const PluginRoute& plugin : plugins)
        if (takes(plugin)) reads.start(plugin.pfnRead, plugin.admission, plugin.fileName);
    // Nothing was queued: the event handler thread is left asleep.
    if (count == 0)
        VRV_TRACE(
            "request from 0x%08x (flags 0x%08x, class 0x%08x, cookie %u) started no Read: no plugin takes it",
            static_cast<unsigned>(event.sourceId), static_cast<unsigned>(event.flags),
            static_cast<unsigned>(event.eventClass), static_cast<unsigned>(event.replyCookie));
    const int32_t status = reads.finish();
    if (status == PE_PLUGIN_BUSY)
        vrv::traceRefusal(event, status, "a receiving plugin has as many calls running as it may");
    else if (status != PE_OK)
        vrv::traceRefusal(event, status, "a Read of the request could not be started");
    return status;
}

int32_t EventRouter::refuse(const _PlugInEvent& event, EventBlock* block, int32_t status, const char* reason,
                            bool restartSource) {
    m_holds.copies().put(block);
    // The next event of this source needs a start mark again.
    if (restartSource && vrv::isVideoEvent(event.flags, event.eventClass)) m_video.forget(event.sourceId);
    return vrv::traceRefusal(event, status, reason);
}

int32_t EventRouter::queueEvent(const _PlugInEvent& event) {
    if (vrv::isVideoEvent(event.flags, event.eventClass)) {
        const int32_t admission = m_video.admit(event, m_throttling.load());
        if (admission != PE_OK) return vrv::traceRefusal(event, admission, admissionReason(admission));
    }

    // The event travels in one block: its record, then the copy of its data.
    const bool withData = event.data != nullptr && event.length != 0;
    const uint32_t length = withData ? event.length : 0;
    EventBlock* block = m_holds.copies().take(length);
    if (block == nullptr)
        return refuse(event, nullptr, PE_NO_MEMORY,
                      withData ? "no memory for the copy of the data" : "no memory to queue the event");
    std::memcpy(&block->event, &event, sizeof event);
    void* const copy = withData ? block->data() : nullptr;
    block->event.data = copy;
    block->event.length = length;
    if (withData) std::memcpy(copy, event.data, length);

    if (event.replyCookie != 0) {
        Waiter* waiter = m_gates->waiterForReply(event.replyCookie);
        if (waiter == nullptr)
            return refuse(event, block, PE_NO_WAITER,
                          "reply whose cookie is cancelled or whose sender is no request Read", false);
        if (copy != nullptr) {
            if (!m_gates->passGate(waiter))
                return refuse(event, block, PE_NO_WAITER, "reply whose request was cancelled while it waited",
                              false);
            // Stopping opened the gate; nothing will be delivered now.
            if (!m_run.running())
                return refuse(event, block, PE_STOPPING, "reply while the service stops", false);
            if (!m_gates->setPending(waiter, copy)) {
                waiter->gate.post();
                return refuse(event, block, PE_NO_MEMORY, "no memory to record the reply");
            }
        }
    }

    // From here on the block is the delivery side's: it is put back when the
    // pass over its receivers has ended and no plugin kept its data.
    const DeliveryQueue::PushResult pushed =
        m_queue.push(block, t_ownMessage ? DeliveryQueue::kOwnReserveBytes : 0);
    if (pushed.outcome == DeliveryQueue::Outcome::Full) {
        if (pushed.episodeBegins) warnQueueFull();
        // Opens a reply's gate.
        return refuse(event, block, PE_NO_MEMORY, "the event queue is at its bound");
    }
    return PE_OK;
}

void EventRouter::warnQueueFull() const {
    // On the sender's thread: the log target is the application's, which
    // takes messages from any thread; a failure to format or store the
    // message must not reach the plugin.
    vrv::warnFromAnyThread(
        "The event queue is full (%zu bytes queued, limit %zu): events are refused with "
        "PE_NO_MEMORY until it has drained (%llu refused so far)",
        m_queue.charged(), m_queue.limit(), static_cast<unsigned long long>(m_queue.refused()));
}
