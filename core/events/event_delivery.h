/* SPDX-License-Identifier: MIT */
// Delivery of queued events: each is handed to the plugins in list order by
// IOCTL request 2 (the non-targets of a targeted event), IOCTL request 3 (a
// control event) or Write (a plugin whose masks match), while the hold
// registry keeps the one copy of its data alive until its last holder lets
// go. Runs on the event handler thread alone, so no two of these calls ever
// overlap.
#pragma once

#include <vurevevuvo/plugin.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "delivery_queue.h"

class HoldRegistry;
class PluginList;

// Which plugin the event handler thread is calling, since when, and whether
// the thread has been given up on. One word holds the plugin's ID, "in a
// call" and "given up", so that the stop gives the thread up only while it
// is inside a plugin, and the thread learns of it at the moment it leaves
// the call, before it touches anything of the core again.
class DeliveryCall {
  public:
    // The thread, before and after each call; `request` is the IOCTL
    // request, 0 for a Write.
    // Returns the time it took as the call's start.
    int64_t enter(uint32_t id, uint32_t request = 0) {
        const int64_t now = clockNow();
        m_request.store(request, std::memory_order_relaxed);
        m_start.store(now, std::memory_order_relaxed);
        m_word.store(kInCall | id, std::memory_order_release);
        return now;
    }
    // False when the thread was given up on during the call.
    // The mark of a thread given up on stays.
    bool leave() { return (m_word.fetch_and(kAbandoned, std::memory_order_acq_rel) & kAbandoned) == 0; }
    bool abandoned() const { return (m_word.load(std::memory_order_acquire) & kAbandoned) != 0; }

    // The plugin called now; false between calls.
    bool calling(uint32_t& id) const {
        const uint64_t word = m_word.load(std::memory_order_acquire);
        id = static_cast<uint32_t>(word);
        return (word & kInCall) != 0;
    }
    // When the call under way began, coarse monotonic nanoseconds.
    int64_t start() const { return m_start.load(std::memory_order_relaxed); }
    // The IOCTL request of the call under way, 0 for a Write.
    uint32_t request() const { return m_request.load(std::memory_order_relaxed); }
    // The data of the event whose calls are under way; the thread's own.
    std::atomic<void*> data{nullptr};

    // For the stop: gives the thread up when it is inside a call of plugin
    // `id` now. True when it was given up on; false when it had left the
    // call meanwhile (it will then end by itself).
    bool abandon(uint32_t id) {
        uint64_t expected = kInCall | id;
        return m_word.compare_exchange_strong(expected, expected | kAbandoned, std::memory_order_acq_rel);
    }

  private:
    static int64_t clockNow();
    static constexpr uint64_t kInCall = uint64_t(1) << 32;
    static constexpr uint64_t kAbandoned = uint64_t(1) << 33;
    std::atomic<uint64_t> m_word{0};
    std::atomic<int64_t> m_start{0};
    std::atomic<uint32_t> m_request{0};
};

// What the event handler thread counts as it delivers, for the statistics
// and the watch on long calls. Written by that thread alone (relaxed loads
// and stores, no read-modify-write), read by any.
struct DeliveryCounters {
    // Events done with: delivered, or freed undelivered at the end.
    std::atomic<uint64_t> finished{0};
    // Events handed to the plugins (each to every receiver).
    std::atomic<uint64_t> delivered{0};
    // Events that no plugin received (no Write or IOCTL made).
    std::atomic<uint64_t> unmatched{0};
    // Write and IOCTL calls made.
    std::atomic<uint64_t> calls{0};
    // The most events and bytes found queued at once when taking a batch.
    std::atomic<uint64_t> peakDepth{0};
    std::atomic<uint64_t> peakBytes{0};
};

class EventDelivery {
  public:
    EventDelivery(DeliveryQueue& queue, HoldRegistry& holds, const PluginList& plugins)
        : m_queue(queue), m_holds(holds), m_plugins(plugins) {}
    EventDelivery(const EventDelivery&) = delete;
    EventDelivery& operator=(const EventDelivery&) = delete;

    // Delivers queued events, a batch at a time, until the queue is empty.
    // Once the end has begun, a pass delivers
    // what was queued when it noticed and no more, and only until the end's
    // deadline: what is left then is freed undelivered and counted.
    void deliverPending();
    // From now on a pass ends with the events queued when it notices, and
    // delivers nothing after `deadline`.
    void beginEnd(std::chrono::steady_clock::time_point deadline);
    void resetEnd();
    // For the stop, once the thread was given up on inside a plugin: the
    // events it had taken are no longer its and are not delivered. The data
    // of the cut call stays in the hold registry until its freeAll, but
    // `stuck`, the data of a call still running, which stays for good; the
    // rest is freed.
    void forgetBatch(void* stuck);
    // Events the end's pass freed undelivered.
    size_t discardedAtEnd() const { return m_discarded.load(); }

    // The call the event handler thread is in, shared with that thread so
    // that it outlives the core.
    const std::shared_ptr<DeliveryCall>& call() const { return m_call; }
    const DeliveryCounters& counters() const { return m_counters; }
    // Events queued and not yet done with (the one being delivered among
    // them).
    uint64_t waiting() const;

  private:
    // Calls the event's receivers; false when the thread was given up on
    // during a call.
    bool deliver(const _PlugInEvent& event, DeliveryCall& call);
    // The event is done with, delivered or not: the core's hold on it ends.
    void endPass(EventBlock* block);

    DeliveryQueue& m_queue;
    HoldRegistry& m_holds;
    const PluginList& m_plugins;
    EventList m_batch;  // event handler thread only
    std::atomic<bool> m_ending{false};
    std::atomic<int64_t> m_endDeadline{0};  // steady nanoseconds
    std::atomic<size_t> m_discarded{0};
    DeliveryCounters m_counters;
    std::shared_ptr<DeliveryCall> m_call = std::make_shared<DeliveryCall>();
};
