/* SPDX-License-Identifier: MIT */
// The threading layer the service is written against: self-deleting or owned
// threads with signalled and finished flags and a timed relax wait, counting
// semaphores, auto-resetting triggers, sleeping and thread identity. A thin
// layer over POSIX threads; names follow the library the design was first
// written for, so the call sites read the same.
#pragma once

#include <pthread.h>
#include <time.h>

#include <atomic>

#include "mutex.h"

namespace pt {

using threadid = pthread_t;

// True when `id` is the calling thread's ID.
bool pthrequal(threadid id);

// Sleeps for the given number of milliseconds.
void psleep(unsigned milliseconds);

// Runs on every thread this layer starts, before its body. The service host
// uses it to let each thread hand its log messages straight to the log
// target. Set once, before the first thread starts.
using ThreadStartHook = void (*)();
void setThreadStartHook(ThreadStartHook hook);

// Counting semaphore: wait takes one unit and blocks while there is none,
// post adds one and wakes the waiter. post never blocks. One thread waits on
// a semaphore at a time (each is some thread's own gate: a parked call
// thread's, a thread's relax wait, a reply gate); any thread may post. Waits
// are measured on the monotonic clock, so a change of the system time does
// not stretch them. Built on one futex word: a post makes a system call only
// when the waiter sleeps, and the waiter takes no lock on its way out, so a
// wake-up costs one switch to the waiter and nothing else. The semaphore may
// be destroyed as soon as its wait has returned, with a post still under
// way.
class semaphore {
  public:
    explicit semaphore(int initialCount = 0);
    semaphore(const semaphore&) = delete;
    semaphore& operator=(const semaphore&) = delete;

    void wait();
    // Takes a unit, waiting at most `milliseconds`; false when none came.
    bool wait(int milliseconds);
    void post();

  private:
    // Waits without end for a negative `milliseconds`.
    bool take(int milliseconds);

    // Twice the count of units, plus 1 while the waiter sleeps or is about
    // to (the waiter sets the bit and clears it).
    std::atomic<uint32_t> m_word;
#ifndef NDEBUG
    std::atomic<bool> m_waiting{false};
#endif
};

// Event flag. post sets it and wakes a waiter; wait blocks until it is set.
// With auto-reset, a wait that returns clears it again, so several posts
// before a wait count once, and one thread waits at a time (the event
// handler thread on its queue's trigger); a manual trigger stays set until
// reset and wakes every waiter. On one futex word, as the semaphore: a post
// makes a system call only when a waiter sleeps, and touches the trigger
// only through that call once it is set, so the trigger may be destroyed
// as soon as its wait has returned.
class trigger {
  public:
    trigger(bool autoreset, bool state);
    trigger(const trigger&) = delete;
    trigger& operator=(const trigger&) = delete;

    void wait();
    void post();
    void reset();

  private:
    const bool m_autoreset;
    // 1 while set, plus 2 once a waiter sleeps or is about to (cleared by
    // the one waiter of an auto-reset trigger as it takes the post).
    std::atomic<uint32_t> m_word;
#ifndef NDEBUG
    std::atomic<bool> m_waiting{false};
#endif
};

// A thread object. Subclasses override execute (the body) and cleanup (run
// on the same thread right after execute). An autofree thread deletes itself
// after cleanup; otherwise the owner deletes it once it has ended, and its
// destructor must not run before then (call waitfor first).
class thread {
  public:
    explicit thread(bool autofree);
    virtual ~thread();
    thread(const thread&) = delete;
    thread& operator=(const thread&) = delete;

    // Starts the thread and returns at once. False when the system could not
    // create a thread; execute and cleanup then never run, and an autofree
    // object must be deleted by the caller.
    bool start();

    // Sets the signalled flag and ends a relax wait in progress. Never blocks.
    void signal();
    bool get_signaled() const { return m_signaled.load(std::memory_order_acquire); }
    bool get_finished() const { return m_finished.load(std::memory_order_acquire); }
    bool get_running() const { return m_started.load(std::memory_order_acquire); }

    // Blocks until the thread has ended. Not for autofree threads.
    void waitfor();
    // Gives up waiting for a started thread that may never end: nobody will
    // join it, and waitfor returns at once from now on. The object must
    // then outlive the thread. Not for autofree threads.
    void detach();

  protected:
    // Waits on the relax semaphore for at most `milliseconds`; true when the
    // wait was ended by signal.
    bool relax(int milliseconds) { return m_relax.wait(milliseconds); }

    virtual void execute() = 0;
    virtual void cleanup() = 0;

  private:
    static void* entry(void* self);

    const bool m_autofree;
    std::atomic<bool> m_started{false};
    std::atomic<bool> m_signaled{false};
    std::atomic<bool> m_finished{false};
    bool m_joined = false;  // owner's side only
    pthread_t m_handle{};
    semaphore m_relax;
};

}  // namespace pt
