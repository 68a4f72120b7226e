/* SPDX-License-Identifier: MIT */
// The watch over the last calls of a stop: every Close and Unload is made on
// the thread that stops the core (the main thread), and a watch thread
// looks at each while it runs. A call that has not returned within its bound
// is given up on: the thread inside it is left there for good (should the
// call ever return, that thread stops at once and touches nothing more), and
// the rest of the stop runs from the next step on a new thread, whose calls
// are watched the same way. Only a plugin that never returns moves the stop
// off the main thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "pt.h"

class StopGuard {
  public:
    // `resume(step, ran)` is the rest of the stop after the call of `step`
    // was given up on, `ran` after it began; it runs on a thread of the guard's own (or, when none
    // can be started, on the watch thread, whose later calls are then
    // unwatched).
    using Resume = std::function<void(size_t step, std::chrono::milliseconds ran)>;
    StopGuard(std::chrono::milliseconds bound, Resume resume);
    // Not after a call was given up on: the thread left inside it still
    // refers to the guard, which then stays for the life of the process.
    ~StopGuard();
    StopGuard(const StopGuard&) = delete;
    StopGuard& operator=(const StopGuard&) = delete;

    // Starts the watch; false when its thread cannot be started (the calls
    // are then made unwatched).
    bool arm();
    // Makes `call` as step `step` (steps rise from one call to the next)
    // under the watch, on the calling thread. Returns once the call has
    // returned within its bound; a thread whose call was given up on never
    // comes back from here. `call` must touch nothing that outlives the call
    // except its own stack: the stop goes on elsewhere while it runs.
    template <typename Call>
    void call(size_t step, Call&& call) {
        begin(step);
        call();
        end(step);
    }
    // Ends the watch once the last call has returned (on any thread that
    // made calls, also the one the stop was resumed on).
    void disarm();

    std::chrono::milliseconds bound() const { return m_bound; }

  private:
    class Watch;
    class Resumed;

    void begin(size_t step);
    void end(size_t step);
    void watch();
    void giveUp(size_t step, std::chrono::milliseconds ran);

    // Step << 2 | what: 0 between calls, 1 in the call of that step, 2 the
    // call of that step given up on.
    static constexpr uint64_t kInCall = 1, kGivenUp = 2;
    static uint64_t stateOf(size_t step, uint64_t what) { return static_cast<uint64_t>(step) << 2 | what; }

    const std::chrono::milliseconds m_bound;
    const Resume m_resume;
    std::atomic<uint64_t> m_state{0};
    // When the call under way began (steady clock, ns); written before the
    // state says "in call".
    std::atomic<int64_t> m_callStart{0};
    std::atomic<bool> m_done{false};
    pt::semaphore m_wake;
    std::unique_ptr<Watch> m_watch;
};
