/* SPDX-License-Identifier: MIT */
// Which threads are inside the core's event entrance. Each thread that calls
// it has a mark of its own, a counter that it alone writes and that is odd
// while it is inside; no word is shared between two callers, so entering and
// leaving cost a sender one store each to a line of its own.
//
// The core's stop and its destruction first change what a caller finds when
// it enters (the run state, the core pointer) and then wait until every mark
// that was odd has moved on: that caller has left, and any later one finds
// the change. Both sides store and then load with sequentially consistent
// order, so either the caller sees the change or the waiter sees the mark.
// A caller that keeps entering cannot hold the waiter up: each mark is
// looked at until it moves, not until it rests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

namespace vrv {

class CallerMarks {
  public:
    // Marks the calling thread inside for the life of the scope; nested
    // scopes on one thread count as the outer one.
    class Scope {
      public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
    };

    // Returns once every thread that was inside when it was called has
    // left, running `between` and sleeping a millisecond between looks.
    static void waitForCallers(const std::function<void()>& between);
    // The same, for at most until `deadline`; true when every one has left.
    static bool waitForCallers(std::chrono::steady_clock::time_point deadline,
                               const std::function<void()>& between);
};

}  // namespace vrv
