// SPDX-License-Identifier: MIT
#include "pt.h"

#include "wait.h"

#include <errno.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>

namespace pt {

namespace {

#ifndef NDEBUG
// Marks the wait of the one thread that may wait for the life of the scope.
class OneWaiter {
  public:
    explicit OneWaiter(std::atomic<bool>& waiting, bool checked = true) : m_waiting(waiting) {
        assert((!checked || !m_waiting.exchange(true)) && "two threads wait where one may");
    }
    ~OneWaiter() { m_waiting.store(false); }

  private:
    std::atomic<bool>& m_waiting;
};
#endif

constexpr uint32_t kUnit = 2;
constexpr uint32_t kAsleep = 1;

// The futex calls on a semaphore's word. The wait's timeout is relative
// (null waits without one); the kernel measures it on CLOCK_MONOTONIC. A
// relative timeout, and not a deadline, also keeps a clock that a test
// library fakes for the process from stretching the waits.
long futexWait(std::atomic<uint32_t>* word, uint32_t expected, const timespec* timeout) {
#if defined(SYS_futex_time64)
    // A 32-bit system: the call that takes this build's timespec.
    const long call = sizeof(timeout->tv_sec) == 8 ? SYS_futex_time64 : SYS_futex;
#else
    const long call = SYS_futex;
#endif
    return syscall(call, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr,
                   0);
}

// Touches only the address: the kernel looks up a private futex by its
// address alone, so a semaphore destroyed since is not read.
void futexWake(std::atomic<uint32_t>* word, int waiters = 1) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, waiters, nullptr, nullptr, 0);
}

std::atomic<ThreadStartHook> g_threadStartHook{nullptr};

}  // namespace

void setThreadStartHook(ThreadStartHook hook) { g_threadStartHook.store(hook, std::memory_order_release); }

bool pthrequal(threadid id) { return pthread_equal(id, pthread_self()) != 0; }

void psleep(unsigned milliseconds) {
    timespec ts;
    ts.tv_sec = static_cast<time_t>(milliseconds / 1000);
    ts.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

semaphore::semaphore(int initialCount)
    : m_word(static_cast<uint32_t>(initialCount < 0 ? 0 : initialCount) * kUnit) {}

bool semaphore::take(int milliseconds) {
#ifndef NDEBUG
    const OneWaiter one(m_waiting);
#endif
    const int64_t span = static_cast<int64_t>(milliseconds < 0 ? 0 : milliseconds) * 1000000;
    const int64_t deadline = milliseconds >= 0 ? vrv::steadyNanoseconds() + span : 0;
    bool timedOut = false;
    uint32_t word = m_word.load(std::memory_order_relaxed);
    for (;;) {
        if (word >= kUnit) {
            // The waiter's own bit goes with the unit it takes.
            if (m_word.compare_exchange_weak(word, (word - kUnit) & ~kAsleep, std::memory_order_acquire,
                                             std::memory_order_relaxed))
                return true;
            continue;
        }
        if (timedOut) {
            if (m_word.compare_exchange_weak(word, 0, std::memory_order_relaxed)) return false;
            continue;
        }
        if (word == 0 && !m_word.compare_exchange_weak(word, kAsleep, std::memory_order_relaxed)) continue;
        // Returns at a post, at the deadline, or at once when a post came
        // since the word was read; each case looks at the word again.
        timespec timeout{};
        if (milliseconds >= 0) {
            // What is left of the time, never more than all of it.
            const int64_t left = std::clamp<int64_t>(deadline - vrv::steadyNanoseconds(), 0, span);
            timeout.tv_sec = static_cast<time_t>(left / 1000000000);
            timeout.tv_nsec = static_cast<long>(left % 1000000000);
        }
        if (futexWait(&m_word, kAsleep, milliseconds >= 0 ? &timeout : nullptr) != 0 && errno == ETIMEDOUT)
            timedOut = true;
        word = m_word.load(std::memory_order_relaxed);
    }
}

void semaphore::wait() { take(-1); }

bool semaphore::wait(int milliseconds) { return take(milliseconds < 0 ? 0 : milliseconds); }

void semaphore::post() {
    if ((m_word.fetch_add(kUnit, std::memory_order_release) & kAsleep) != 0) futexWake(&m_word);
}

namespace {

constexpr uint32_t kSet = 1;
constexpr uint32_t kSleeper = 2;

}  // namespace

trigger::trigger(bool autoreset, bool state) : m_autoreset(autoreset), m_word(state ? kSet : 0) {}

void trigger::wait() {
#ifndef NDEBUG
    // A manual trigger wakes every waiter; an auto-reset one has one.
    const OneWaiter one(m_waiting, m_autoreset);
#endif
    uint32_t word = m_word.load(std::memory_order_acquire);
    for (;;) {
        if ((word & kSet) != 0) {
            if (!m_autoreset) return;
            if (m_word.compare_exchange_weak(word, 0, std::memory_order_acquire, std::memory_order_acquire))
                return;
            continue;
        }
        if ((word & kSleeper) == 0 &&
            !m_word.compare_exchange_weak(word, word | kSleeper, std::memory_order_acquire))
            continue;
        futexWait(&m_word, word | kSleeper, nullptr);
        word = m_word.load(std::memory_order_acquire);
    }
}

void trigger::post() {
    if ((m_word.fetch_or(kSet, std::memory_order_release) & kSleeper) != 0)
        futexWake(&m_word, m_autoreset ? 1 : INT_MAX);
}

void trigger::reset() { m_word.fetch_and(~kSet, std::memory_order_relaxed); }

thread::thread(bool autofree) : m_autofree(autofree) {}

thread::~thread() = default;

bool thread::start() {
    if (m_started.exchange(true)) return false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (m_autofree) pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    const int rc = pthread_create(&m_handle, &attr, &thread::entry, this);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        m_started.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void thread::signal() {
    m_signaled.store(true, std::memory_order_release);
    m_relax.post();
}

void thread::waitfor() {
    if (m_autofree || m_joined || !m_started.load(std::memory_order_acquire)) return;
    pthread_join(m_handle, nullptr);
    m_joined = true;
}

void thread::detach() {
    if (m_autofree || m_joined || !m_started.load(std::memory_order_acquire)) return;
    pthread_detach(m_handle);
    m_joined = true;
}

void* thread::entry(void* self) {
    auto* t = static_cast<thread*>(self);
    if (const ThreadStartHook hook = g_threadStartHook.load(std::memory_order_acquire)) hook();
    t->execute();
    t->cleanup();
    if (t->m_autofree) {
        delete t;
    } else {
        t->m_finished.store(true, std::memory_order_release);
    }
    return nullptr;
}

}  // namespace pt
