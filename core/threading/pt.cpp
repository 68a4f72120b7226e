// SPDX-License-Identifier: MIT
#include "pt.h"

#include <errno.h>
#include <time.h>

namespace pt {

namespace {

void initMonotonicCond(pthread_cond_t* cond) {
    pthread_condattr_t attr;
    pthread_condattr_init(&attr);
    pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    pthread_cond_init(cond, &attr);
    pthread_condattr_destroy(&attr);
}

timespec deadlineAfter(int milliseconds) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    long long ns = ts.tv_nsec + static_cast<long long>(milliseconds < 0 ? 0 : milliseconds) * 1000000LL;
    ts.tv_sec += static_cast<time_t>(ns / 1000000000LL);
    ts.tv_nsec = static_cast<long>(ns % 1000000000LL);
    return ts;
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

semaphore::semaphore(int initialCount) : m_count(initialCount) { initMonotonicCond(&m_cond); }
semaphore::~semaphore() { pthread_cond_destroy(&m_cond); }

void semaphore::wait() {
    vrv::MutexLock hold(m_lock);
    while (m_count <= 0) pthread_cond_wait(&m_cond, m_lock.native());
    --m_count;
}

bool semaphore::wait(int milliseconds) {
    const timespec deadline = deadlineAfter(milliseconds);
    vrv::MutexLock hold(m_lock);
    while (m_count <= 0) {
        if (pthread_cond_timedwait(&m_cond, m_lock.native(), &deadline) == ETIMEDOUT) {
            if (m_count <= 0) return false;
            break;
        }
    }
    --m_count;
    return true;
}

void semaphore::post() {
    vrv::MutexLock hold(m_lock);
    ++m_count;
    pthread_cond_signal(&m_cond);
}

trigger::trigger(bool autoreset, bool state) : m_autoreset(autoreset), m_state(state) {
    pthread_cond_init(&m_cond, nullptr);
}
trigger::~trigger() { pthread_cond_destroy(&m_cond); }

void trigger::wait() {
    vrv::MutexLock hold(m_lock);
    while (!m_state) pthread_cond_wait(&m_cond, m_lock.native());
    if (m_autoreset) m_state = false;
}

void trigger::post() {
    {
        vrv::MutexLock hold(m_lock);
        m_state = true;
    }
    // Signalled once the lock is free: a waiter woken under it would only
    // block on the lock again. It still finds the state, which it reads
    // under the lock.
    if (m_autoreset)
        pthread_cond_signal(&m_cond);
    else
        pthread_cond_broadcast(&m_cond);
}

void trigger::reset() {
    vrv::MutexLock hold(m_lock);
    m_state = false;
}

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
