/* SPDX-License-Identifier: MIT */
// The router: the one entrance for events, on the sender's thread. Releases
// and cancels take effect at once, requests start Read calls, every other
// event is admitted, gated, copied and queued for the event handler thread.
#pragma once

#include <vurevevuvo/plugin.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "video_admission.h"

class DeliveryQueue;
struct EventBlock;
class HoldRegistry;
class PluginList;
class ReplyGates;
class RunState;

namespace vrv {
// Traces a refusal with its status, the sender's ID and class, and the
// reason (while tracing); returns the status.
int32_t traceRefusal(const _PlugInEvent& event, int32_t status, const char* reason);
}  // namespace vrv

class EventRouter {
  public:
    // While one lives, the events that this thread routes are the service's
    // own messages, which may use the queue's reserve beyond its bound.
    class OwnMessage {
      public:
        OwnMessage();
        ~OwnMessage();
        OwnMessage(const OwnMessage&) = delete;
        OwnMessage& operator=(const OwnMessage&) = delete;

      private:
        const bool m_outer;
    };

    EventRouter(RunState& run, DeliveryQueue& queue, HoldRegistry& holds, std::shared_ptr<ReplyGates> gates,
                const PluginList& plugins, const std::atomic<bool>& throttling);
    EventRouter(const EventRouter&) = delete;
    EventRouter& operator=(const EventRouter&) = delete;

    // The outcome of one event record, as written into the sender's result.
    int32_t route(const _PlugInEvent& event);

  private:
    // True for the ID of a plugin in the current table; never for the core's.
    bool isLoadedPlugin(uint32_t id) const;
    int32_t routeRequest(const _PlugInEvent& event);
    int32_t queueEvent(const _PlugInEvent& event);
    // Ends the block (if any) of an event refused with `status`, traced with
    // `reason`; a video source refused after its admission starts again.
    int32_t refuse(const _PlugInEvent& event, EventBlock* block, int32_t status, const char* reason,
                   bool restartSource = true);
    // Once per episode of a full queue.
    void warnQueueFull() const;

    RunState& m_run;
    DeliveryQueue& m_queue;
    HoldRegistry& m_holds;
    std::shared_ptr<ReplyGates> m_gates;
    const PluginList& m_plugins;
    const std::atomic<bool>& m_throttling;
    VideoAdmission m_video;
};
