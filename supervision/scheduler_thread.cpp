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

int64_t milliseconds(clockid_t id) {
    timespec now{};
    clock_gettime(id, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Readings of the wall and the steady clock further apart than this are no
// pair; they are taken again.
constexpr int64_t kPairedReadingsMilliseconds = 20;

// Whole seconds, rounded to the nearest.
int64_t roundedSeconds(int64_t milliseconds) {
    return (milliseconds >= 0 ? milliseconds + 500 : milliseconds - 500) / 1000;
}

}  // namespace

uint32_t SchedulerThread::memoryInUseNow() const {
    return m_seams.memoryInUse ? m_seams.memoryInUse() : memoryInUse();
}

bool SchedulerThread::end(unsigned milliseconds) {
    signal();
    // A thread that never started has nothing to finish.
    if (!get_running() || m_ended.wait(static_cast<int>(milliseconds))) return true;
    m_link.cut();
    // It may have ended meanwhile, having done less on its way out.
    if (m_ended.wait(0)) return true;
    detach();
    return false;
}

// Between the link's uses the thread works only on what it owns: its seams,
// its own members and locals, and the settings file, by paths and bytes it
// made for itself. Whatever the core or the log needs goes through m_link,
// and a use that finds the link cut ends the thread.
void SchedulerThread::execute() {
    if (!m_link.use([](SupervisedCore& core) { core.startStartupReads(); })) return;

    CoreSettings settings = loadAllCoreSettings(m_link);
    // Once per start, with the real measure only.
    uint32_t before = 0, after = 0;
    if (!m_seams.memoryInUse && !memoryMeasureSeesAllocations(before, after))
        m_link.log([&] {
            wxLogWarning(
                "memory throttling cannot see this allocator: the heap measure read %lu bytes before and %lu "
                "bytes during a test allocation of 4 MiB; throttling will not engage however much memory "
                "the service uses",
                static_cast<unsigned long>(before), static_cast<unsigned long>(after));
        });
    const auto publish = [this](const CoreSettings& in) {
        m_throttlingEnabled.store(in.throttling, std::memory_order_relaxed);
        m_memoryLimit.store(in.memoryLimit, std::memory_order_relaxed);
    };
    publish(settings);

    const std::function<time_t()> clock = m_seams.clock ? m_seams.clock : [] { return time(nullptr); };
    const std::function<uint32_t()> measure = m_seams.memoryInUse ? m_seams.memoryInUse : memoryInUse;
    const std::function<int64_t()> steady = m_seams.steadyMilliseconds ? m_seams.steadyMilliseconds : [] {
        return milliseconds(CLOCK_MONOTONIC);
    };
    // The wall clock to the millisecond, for the clock-jump report; an
    // injected clock has whole seconds.
    const bool wallFromSeam = static_cast<bool>(m_seams.clock);
    Throttling throttling;

    time_t last = 0;
    int64_t lastWall = 0;
    int64_t lastSteady = 0;
    if (get_signaled()) return;
    for (;;) {
        // A signal ends the wait early; the tick still runs once.
        relax(kTickMilliseconds);
        if (!m_link.log([] { vrv::flushDeferredWarnings(); })) return;
        const time_t now = clock();
        // The wall clock between two readings of the steady clock: a thread
        // held up between the two clocks (stopped, preempted) would pair a
        // wall time from before the stall with a steady time from after it,
        // which looks like the clock set back and then forward again.
        int64_t steadyNow = steady();
        int64_t wall = 0;
        for (int attempt = 0;; ++attempt) {
            const int64_t before = steadyNow;
            wall = wallFromSeam ? static_cast<int64_t>(now) * 1000 : milliseconds(CLOCK_REALTIME);
            steadyNow = steady();
            if (steadyNow - before <= kPairedReadingsMilliseconds || attempt == 3) break;
        }

        // File work, outside the link.
        const std::optional<CoreSettings> reread =
            m_reload.exchange(false) ? reloadCoreSettings(m_link) : std::nullopt;
        const bool wasThrottling = settings.throttling;
        if (reread) {
            settings = *reread;
            publish(settings);
        }

        const bool linked = m_link.use([&](SupervisedCore& core) {
            if (reread) {
                wxLogMessage("settings read again from %s: memory throttling %s, limit %lu bytes",
                             vrv::statePath(documentName), settings.throttling ? "on" : "off",
                             static_cast<unsigned long>(settings.memoryLimit));
                // Turned off: video flows again at once. Turned on: the
                // first sample below decides, as at start.
                if (wasThrottling && !settings.throttling) throttling.turnOff(core);
                if (!wasThrottling && settings.throttling) throttling.sendMemoryState(core, now);
            }

            if (last == 0 && settings.throttling) throttling.sendMemoryState(core, now);

            if (last != 0) {
                // What the wall clock moved beyond the time that passed: a
                // tick held up (a stopped process, a stalled board) moves
                // both alike and is no change of the system time.
                const int d = static_cast<int>(roundedSeconds((wall - lastWall) - (steadyNow - lastSteady)));
                if (d > kClockJumpSeconds || d < -kClockJumpSeconds) {
                    char text[64];
                    std::snprintf(text, sizeof text, "system time changed by %d seconds", d);
                    core.postTextEvent(text);
                }
            }

            if (settings.throttling && now != last)
                throttling.update(core, measure() > settings.memoryLimit, now, steadyNow);

            core.watchLongCalls();
        });
        if (!linked) return;

        last = now;
        lastWall = wall;
        lastSteady = steadyNow;
        if (get_signaled()) return;
    }
}
