/* SPDX-License-Identifier: MIT */
// Long-lived sender threads, so that a round of sending costs no thread
// creation: run() hands the same job to every thread and returns when all
// have finished it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace bench {

// Runs one job at a time on a fixed set of threads. run() stores the job, raises m_round and wakes
// the workers; each compares m_round with the last round it saw, and the last to finish wakes
// run(). All shared fields are guarded by m_lock.
class SenderPool {
  public:
    explicit SenderPool(int threads) {
        for (int i = 0; i < threads; ++i) m_threads.emplace_back([this, i] { loop(i); });
    }
    ~SenderPool() {
        {
            std::lock_guard<std::mutex> lock(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        for (auto& t : m_threads) t.join();
    }
    SenderPool(const SenderPool&) = delete;
    SenderPool& operator=(const SenderPool&) = delete;

    // Meant for one caller at a time, since a second would overwrite m_job and m_pending. The job
    // may capture the caller's locals by reference, as no thread is still in it on return.
    void run(std::function<void(int)> job) {
        std::unique_lock<std::mutex> lock(m_lock);
        m_job = std::move(job);
        m_pending = static_cast<int>(m_threads.size());
        ++m_round;
        m_wake.notify_all();
        m_done.wait(lock, [this] { return m_pending == 0; });
    }
    int size() const { return static_cast<int>(m_threads.size()); }

  private:
    void loop(int index) {
        unsigned long seen = 0;
        for (;;) {
            std::function<void(int)> job;
            {
                std::unique_lock<std::mutex> lock(m_lock);
                m_wake.wait(lock, [&] { return m_stop || m_round != seen; });
                if (m_stop) return;
                seen = m_round;
                job = m_job;
            }
            // Called without the lock, so that the threads run the job in parallel.
            job(index);
            std::lock_guard<std::mutex> lock(m_lock);
            if (--m_pending == 0) m_done.notify_all();
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::condition_variable m_done;
    std::function<void(int)> m_job;
    unsigned long m_round = 0;
    int m_pending = 0;
    bool m_stop = false;
    // Declared last, so that the lock and conditions exist before any thread starts.
    std::vector<std::thread> m_threads;
};

}  // namespace bench
