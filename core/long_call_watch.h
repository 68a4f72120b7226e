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
};
