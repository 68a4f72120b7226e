#include "scheduler_thread.h"

#include <cstdio>
#include <ctime>
#include <functional>

#include "memory_in_use.h"
#include "plugin_call.h"
#include "service_core.h"

namespace {

constexpr int kTickMilliseconds = 100;
// Differences of one second either way are the tick crossing a second.
constexpr int kClockJumpSeconds = 1;

}  // namespace

void SchedulerThread::execute() {
    for (_PlugInInfo& plugin : m_pCore->m_plugins) {
        if (plugin.library != nullptr && plugin.loadInfo.acceptsRead != 0) startReadThread(m_pCore, plugin);
    }

    const bool throttlingEnabled = m_pCore->loadCoreSettings();

    // Copied once: the seams are set before the core starts and must not
    // change under a running thread.
    const SupervisionSeams& seams = m_pCore->supervisionSeams();
    const std::function<time_t()> clock = seams.clock ? seams.clock : [] { return time(nullptr); };
    const std::function<uint32_t()> measure = seams.memoryInUse ? seams.memoryInUse : memoryInUse;

    time_t last = 0;
    if (get_signaled()) return;
    for (;;) {
        // A signal ends the wait early; the tick still runs once.
        relax(kTickMilliseconds);
        const time_t now = clock();

        if (last == 0 && throttlingEnabled) m_pCore->sendMemoryState(now);

        if (last != 0) {
            const int d = static_cast<int>(difftime(now, last));
            if (d > kClockJumpSeconds || d < -kClockJumpSeconds) {
                char text[64];
                std::snprintf(text, sizeof text, "system time changed by %d seconds", d);
                m_pCore->postTextEvent(text);
            }
        }

        if (throttlingEnabled && now != last) m_pCore->updateThrottling(measure() > kMemoryLimit, now);

        last = now;
        if (get_signaled()) return;
    }
}
