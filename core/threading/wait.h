/* SPDX-License-Identifier: MIT */
// How the service waits for a condition that no one signals: a poll with a
// sleep between looks, bounded by a deadline on the monotonic clock so that
// a busy machine cannot stretch it. Nothing in the service spins: a thread
// that waits for another sleeps.
//
// The service's clocks, too. The core reads the time in two ways only: the
// steady clock (Clock, and steadyNanoseconds for a reading kept in an atomic
// word) for deadlines and exact spans, and coarseNanoseconds for the
// timestamps taken on every plugin call. The scheduler's wall clock, for
// clock jumps, is its seam.
#pragma once

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "pt.h"

namespace vrv {

using Clock = std::chrono::steady_clock;

// A deadline that never passes.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

inline Clock::time_point deadlineIn(std::chrono::milliseconds span) { return Clock::now() + span; }

// A reading of the steady clock (now unless given), in nanoseconds.
inline int64_t steadyNanoseconds(Clock::time_point at = Clock::now()) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

// Nanoseconds on the coarse monotonic clock: a few milliseconds of
// resolution, and cheap enough to read on every plugin call.
inline int64_t coarseNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// Looks at `done` until it holds or `deadline` has passed, running `between`
// and sleeping `stepMilliseconds` between looks. True when it held.
template <typename Done, typename Between>
bool pollUntil(Clock::time_point deadline, unsigned stepMilliseconds, Done&& done, Between&& between) {
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        between();
        pt::psleep(stepMilliseconds);
    }
}

template <typename Done>
bool pollUntil(Clock::time_point deadline, unsigned stepMilliseconds, Done&& done) {
    return pollUntil(deadline, stepMilliseconds, done, [] {});
}

}  // namespace vrv
