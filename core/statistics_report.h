/* SPDX-License-Identifier: MIT */
// The statistics report that SIGUSR1 writes to the log: a few lines, each
// "statistics: ...", about the events taken, delivered and refused, the
// queue, the buffers plugins keep, the heap, each plugin's deliveries and
// the call threads. It counts the refusals itself; everything else it reads
// from the parts that keep it.
#pragma once

#include <vurevevuvo/plugin.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

class DeliveryQueue;
class EventDelivery;
class HoldRegistry;
class PluginList;
class SchedulerThread;

class StatisticsReport {
  public:
    StatisticsReport(const DeliveryQueue& events, const EventDelivery& delivery, const HoldRegistry& holds,
                     const PluginList& plugins, const std::atomic<bool>& throttling)
        : m_events(events),
          m_delivery(delivery),
          m_holds(holds),
          m_plugins(plugins),
          m_throttling(throttling) {}

    // The service has started: the time it is up counts from now.
    void started();
    // A status other than PE_OK given to a sender; any thread, a signal
    // handler too.
    void countRefusal(int32_t status) {
        if (status != PE_OK && status >= PE_NO_MEMORY && status < kStatusCount - 1)
            m_refused[static_cast<size_t>(status + 1)].fetch_add(1, std::memory_order_relaxed);
    }

    // The report's lines; `scheduler` (null when none runs) gives the heap.
    std::vector<std::string> lines(const SchedulerThread* scheduler) const;
    // The same, to the log.
    void log(const SchedulerThread* scheduler) const;

  private:
    const DeliveryQueue& m_events;
    const EventDelivery& m_delivery;
    const HoldRegistry& m_holds;
    const PluginList& m_plugins;
    const std::atomic<bool>& m_throttling;
    // Statuses other than PE_OK given to senders, by status (index status
    // + 1: PE_NO_MEMORY is -1).
    static constexpr int kStatusCount = PE_PLUGIN_BUSY + 2;
    std::array<std::atomic<uint64_t>, kStatusCount> m_refused{};
    int64_t m_startedAt = 0;  // coarse monotonic ns
};
