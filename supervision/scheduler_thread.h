/* SPDX-License-Identifier: MIT */
// The scheduler: start-up Reads, the settings, then a 100 ms tick that
// reports clock jumps and samples memory for throttling. The core starts
// and stops it; it sees the core only as a SupervisedCore, through a
// CoreLink that the stop cuts if the thread does not end in time.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>

#include "core_link.h"
#include "core_settings.h"
#include "pt.h"

class SupervisedCore;

// Clock and memory measure of the scheduler; tests replace them. An empty
// one stands for the real one.
struct SupervisionSeams {
    std::function<time_t()> clock;
    std::function<uint32_t()> memoryInUse;
    // Milliseconds on a clock that nobody sets (CLOCK_MONOTONIC): time that
    // has passed, which the throttling's release delay and the clock-jump
    // report are measured on.
    std::function<int64_t()> steadyMilliseconds;
};

class SchedulerThread : public pt::thread {
  public:
    SchedulerThread(SupervisedCore& core, SupervisionSeams seams)
        : pt::thread(false), m_link(core), m_seams(std::move(seams)) {}
    ~SchedulerThread() override { waitfor(); }

    // Asks the thread to end and waits for it, at most `milliseconds`. True
    // when it has ended (or never started): the object may go. False when it
    // is still inside work of its own that has not returned (a read or save
    // of the settings file on a disk that hangs): it is then cut off from the
    // core and the log and detached, finishes that work on its own data and
    // ends, and the object must outlive it.
    bool end(unsigned milliseconds);

    // Has the settings file read again on the next tick (SIGHUP).
    void reloadSettings() { m_reload.store(true); }
    // The settings in force, for the statistics: throttling on or off, the
    // memory limit, and the heap in use at the last sample.
    bool throttlingEnabled() const { return m_throttlingEnabled.load(std::memory_order_relaxed); }
    uint32_t memoryLimit() const { return m_memoryLimit.load(std::memory_order_relaxed); }
    // Measures now, with the seam the thread uses.
    uint32_t memoryInUseNow() const;

  protected:
    void execute() override;
    void cleanup() override { m_ended.post(); }

  private:
    // The thread's one way to the core and the log; end() cuts it.
    CoreLink m_link;
    // Fixed when the thread is made: the seams must not change under a
    // running thread.
    const SupervisionSeams m_seams;
    std::atomic<bool> m_reload{false};
    std::atomic<bool> m_throttlingEnabled{true};
    std::atomic<uint32_t> m_memoryLimit{kMemoryLimit};
    // Posted once the body has returned, for end()'s wait.
    pt::semaphore m_ended;
};
