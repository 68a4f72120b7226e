/* SPDX-License-Identifier: MIT */
// The watch over the event handler thread's calls: a Write or IOCTL that has
// run for kLongCallSeconds is warned of, once per call, with the number of
// events waiting behind it, and its return is said when it comes. Runs on
// the scheduler's tick.
#pragma once

#include <cstdint>
#include <string>

class EventDelivery;
class PluginList;

class LongCallWatch {
  public:
    // A Write or IOCTL that has run this long is warned of, once per call.
    static constexpr int kLongCallSeconds = 5;

    LongCallWatch(const EventDelivery& delivery, const PluginList& plugins)
        : m_delivery(delivery), m_plugins(plugins) {}

    // Forgets the call last warned of (at Start, before the scheduler runs).
    void reset() { m_longCall = LongCall{}; }
    // A supervisor's watchdog with this period: `ping` is called every
    // quarter period from the tick, so only while the scheduler thread runs,
    // and only while no Write or IOCTL has run for half the period; such a
    // call is also marked in the crash record while it lasts, so that the
    // plugin is kept out after the restart. Set before Start.
    void setWatchdog(int64_t periodNanoseconds, void (*ping)()) {
        m_watchdogPeriod = periodNanoseconds;
        m_ping = ping;
    }
    // One look at the call under way; the scheduler thread's own.
    void check();

  private:
    const EventDelivery& m_delivery;
    const PluginList& m_plugins;
    // The long call last warned of.
    struct LongCall {
        bool warned = false;
        int64_t start = 0;
        uint32_t request = 0;
        std::string plugin;
    } m_longCall;
    void checkWatchdog(bool inCall, uint32_t id, int64_t start, int64_t now);
    int64_t m_watchdogPeriod = 0;
    void (*m_ping)() = nullptr;
    int64_t m_lastPing = 0;
    uint32_t m_stuckMark = 0;  // the crash record's mark of the stuck call
    int64_t m_stuckStart = 0;
};
