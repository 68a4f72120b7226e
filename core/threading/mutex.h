/* SPDX-License-Identifier: MIT */
// The core's mutex: a plain POSIX mutex with thread-safety annotations.
#pragma once

#include <pthread.h>

#include "thread_annotations.h"

namespace vrv {

class CAPABILITY("mutex") Mutex {
  public:
    Mutex() { pthread_mutex_init(&m_mutex, nullptr); }
    ~Mutex() { pthread_mutex_destroy(&m_mutex); }
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { pthread_mutex_lock(&m_mutex); }
    void unlock() RELEASE() { pthread_mutex_unlock(&m_mutex); }

    // For pthread_cond_wait; the caller holds the mutex.
    pthread_mutex_t* native() { return &m_mutex; }

  private:
    pthread_mutex_t m_mutex;
};

// Holds a Mutex for the lifetime of the object.
class SCOPED_CAPABILITY MutexLock {
  public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : m_mutex(mutex) { m_mutex.lock(); }
    ~MutexLock() RELEASE() { m_mutex.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

  private:
    Mutex& m_mutex;
};

}  // namespace vrv
