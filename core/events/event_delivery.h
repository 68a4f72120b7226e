// Delivery of queued events: each is handed to the plugins in list order by
// IOCTL request 2 (the non-targets of a targeted event), IOCTL request 3 (a
// control event) or Write (a plugin whose masks match), while the hold
// registry keeps the one copy of its data alive until its last holder lets
// go. Runs on the event handler thread alone, so no two of these calls ever
// overlap.
#pragma once

#include <vurevevuvo/plugin.h>

#include <atomic>

class DeliveryQueue;
class HoldRegistry;
class PluginList;
class ReplyGates;

class EventDelivery {
  public:
    EventDelivery(DeliveryQueue& queue, HoldRegistry& holds, ReplyGates& gates, const PluginList& plugins)
        : m_queue(queue), m_holds(holds), m_gates(gates), m_plugins(plugins) {}
    EventDelivery(const EventDelivery&) = delete;
    EventDelivery& operator=(const EventDelivery&) = delete;

    // Delivers queued events until the queue is empty. Once the end has
    // begun, a pass delivers what was queued when it noticed, and no more.
    void deliverPending();
    // From now on a pass ends with the events queued when it notices.
    void beginEnd() { m_ending.store(true); }
    void resetEnd() { m_ending.store(false); }

  private:
    void deliver(const _PlugInEvent& event);

    DeliveryQueue& m_queue;
    HoldRegistry& m_holds;
    ReplyGates& m_gates;
    const PluginList& m_plugins;
    std::atomic<bool> m_ending{false};
};
