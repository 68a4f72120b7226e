// SPDX-License-Identifier: MIT
#include "scheduler_thread.h"

#include <cstdio>
#include <ctime>

#include <wx/log.h>

#include "core_settings.h"
#include "memory_in_use.h"
#include "state_directory.h"
#include "supervised_core.h"
#include "throttling.h"
#include "trace.h"

namespace {

constexpr int kTickMilliseconds = 100;
// Differences of one second either way are the tick crossing a second.
constexpr int kClockJumpSeconds = 1;

}  // namespace

uint32_t SchedulerThread::memoryInUseNow() const {
    return m_seams.memoryInUse ? m_seams.memoryInUse() : memoryInUse();
}

void SchedulerThread::execute() {
    m_core.startStartupReads();

    CoreSettings settings = loadAllCoreSettings(m_core);
    const auto publish = [this](const CoreSettings& in) {
        m_throttlingEnabled.store(in.throttling, std::memory_order_relaxed);
        m_memoryLimit.store(in.memoryLimit, std::memory_order_relaxed);
    };
    publish(settings);

    const std::function<time_t()> clock = m_seams.clock ? m_seams.clock : [] { return time(nullptr); };
    const std::function<uint32_t()> measure = m_seams.memoryInUse ? m_seams.memoryInUse : memoryInUse;
    Throttling throttling(m_core);

    time_t last = 0;
    if (get_signaled()) return;
    for (;;) {
        // A signal ends the wait early; the tick still runs once.
        relax(kTickMilliseconds);
        vrv::flushDeferredWarnings();
        const time_t now = clock();

        if (m_reload.exchange(false)) {
            const bool wasThrottling = settings.throttling;
            settings = loadAllCoreSettings(m_core);
            publish(settings);
            wxLogMessage("settings read again from %s: memory throttling %s, limit %lu bytes",
                         vrv::statePath(documentName), settings.throttling ? "on" : "off",
                         static_cast<unsigned long>(settings.memoryLimit));
            // Turned off: video flows again at once. Turned on: the first
            // sample below decides, as at start.
            if (wasThrottling && !settings.throttling) throttling.turnOff();
            if (!wasThrottling && settings.throttling) throttling.sendMemoryState(now);
        }

        if (last == 0 && settings.throttling) throttling.sendMemoryState(now);

        if (last != 0) {
            const int d = static_cast<int>(difftime(now, last));
            if (d > kClockJumpSeconds || d < -kClockJumpSeconds) {
                char text[64];
                std::snprintf(text, sizeof text, "system time changed by %d seconds", d);
                m_core.postTextEvent(text);
            }
        }

        if (settings.throttling && now != last) throttling.update(measure() > settings.memoryLimit, now);

        m_core.watchLongCalls();

        last = now;
        if (get_signaled()) return;
    }
}
