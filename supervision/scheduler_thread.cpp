#include "scheduler_thread.h"

#include <cstdio>
#include <ctime>

#include "core_settings.h"
#include "memory_in_use.h"
#include "supervised_core.h"
#include "throttling.h"

namespace {

constexpr int kTickMilliseconds = 100;
// Differences of one second either way are the tick crossing a second.
constexpr int kClockJumpSeconds = 1;

}  // namespace

void SchedulerThread::execute() {
    m_core.startStartupReads();

    const bool throttlingEnabled = loadCoreSettings(m_core);

    const std::function<time_t()> clock = m_seams.clock ? m_seams.clock : [] { return time(nullptr); };
    const std::function<uint32_t()> measure = m_seams.memoryInUse ? m_seams.memoryInUse : memoryInUse;
    Throttling throttling(m_core);

    time_t last = 0;
    if (get_signaled()) return;
    for (;;) {
        // A signal ends the wait early; the tick still runs once.
        relax(kTickMilliseconds);
        const time_t now = clock();

        if (last == 0 && throttlingEnabled) throttling.sendMemoryState(now);

        if (last != 0) {
            const int d = static_cast<int>(difftime(now, last));
            if (d > kClockJumpSeconds || d < -kClockJumpSeconds) {
                char text[64];
                std::snprintf(text, sizeof text, "system time changed by %d seconds", d);
                m_core.postTextEvent(text);
            }
        }

        if (throttlingEnabled && now != last) throttling.update(measure() > kMemoryLimit, now);

        last = now;
        if (get_signaled()) return;
    }
}
