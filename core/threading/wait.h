// The two ways the service waits for a condition that no one signals: a
// short spin before a thread goes to sleep, and a poll with a sleep between
// looks, bounded by a deadline on the monotonic clock so that a busy machine
// cannot stretch it.
#pragma once

#include <chrono>
#include <thread>

#include "pt.h"

namespace vrv {

using Clock = std::chrono::steady_clock;

// A deadline that never passes.
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

inline Clock::time_point deadlineIn(std::chrono::milliseconds span) { return Clock::now() + span; }

// Looks at `done` until it holds, yielding between looks, for at most
// `span`. True when it held.
template <typename Done>
bool spinFor(std::chrono::microseconds span, Done&& done) {
    const auto until = Clock::now() + span;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= until) return false;
        std::this_thread::yield();
    }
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
