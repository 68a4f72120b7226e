// SPDX-License-Identifier: MIT
#include "call_thread_pool.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "mutex.h"

namespace {

// At most this many threads park at once; the rest end after their call.
constexpr size_t kMaxParked = 64;
// A parked thread that gets no call for this long ends.
constexpr int kParkMilliseconds = 10000;

}  // namespace

// What the header hands out; every PluginThread is one.
struct ReservedThread {};

namespace {

class PluginThread;

// The parked threads, newest last. Never destroyed: a call may end, and its
// thread park, after everything else has gone.
struct ParkedThreads {
    vrv::Mutex lock;
    std::vector<PluginThread*> idle GUARDED_BY(lock);
    std::atomic<size_t> alive{0};
};

ParkedThreads& parked() {
    static auto* threads = new ParkedThreads;
    return *threads;
}

class PluginThread : public pt::thread, public ReservedThread {
  public:
    PluginThread() : pt::thread(true) { ++parked().alive; }
    ~PluginThread() override { --parked().alive; }

    std::optional<PluginCall>& slot() { return m_call; }
    // Not started yet: made for the reservation.
    bool fresh() const { return m_fresh; }
    // Starts a fresh thread on the call in its slot; false when the system
    // could not start it.
    bool startOn(PluginCall* call) {
        m_next.store(call, std::memory_order_relaxed);
        // Before the start: once it runs, the thread may end and delete
        // itself at any moment.
        m_fresh = false;
        if (start()) return true;
        m_fresh = true;
        return false;
    }
    // Gives a parked thread, just taken off the idle list, its next call;
    // null makes it end.
    void hand(PluginCall* call) {
        m_next.store(call, std::memory_order_release);
        m_wake.post();
    }

  protected:
    void execute() override {
        for (PluginCall* call = m_next.exchange(nullptr); call != nullptr; call = park()) {
            call->execute();
            call->cleanup();
            m_call.reset();
        }
    }
    void cleanup() override {}

  private:
    // Waits for the next call; null when the thread is to end.
    PluginCall* park() {
        ParkedThreads& threads = parked();
        {
            vrv::MutexLock hold(threads.lock);
            if (threads.idle.size() >= kMaxParked) return nullptr;
            threads.idle.push_back(this);
        }
        if (!m_wake.wait(kParkMilliseconds)) {
            vrv::MutexLock hold(threads.lock);
            auto it = std::find(threads.idle.begin(), threads.idle.end(), this);
            if (it != threads.idle.end()) {
                threads.idle.erase(it);
                return nullptr;
            }
            // Taken off the list just now: its call is on the way.
            while (!m_wake.wait(kParkMilliseconds)) {
            }
        }
        // hand() stores the call before it posts.
        return m_next.exchange(nullptr);
    }

    std::optional<PluginCall> m_call;
    bool m_fresh = true;
    std::atomic<PluginCall*> m_next{nullptr};
    pt::semaphore m_wake;
};

}  // namespace

ReservedThread* reserveCallThread() {
    {
        ParkedThreads& threads = parked();
        vrv::MutexLock hold(threads.lock);
        if (!threads.idle.empty()) {
            PluginThread* thread = threads.idle.back();
            threads.idle.pop_back();
            return thread;
        }
    }
    return new (std::nothrow) PluginThread();
}

std::optional<PluginCall>& callSlot(ReservedThread* reserved) {
    return static_cast<PluginThread*>(reserved)->slot();
}

pt::thread* runOnReserved(ReservedThread* reserved) {
    auto* thread = static_cast<PluginThread*>(reserved);
    PluginCall* call = &*thread->slot();
    if (!thread->fresh()) {
        thread->hand(call);
        return thread;
    }
    return thread->startOn(call) ? thread : nullptr;
}

void giveBack(ReservedThread* reserved) {
    auto* thread = static_cast<PluginThread*>(reserved);
    thread->slot().reset();
    if (thread->fresh())
        delete thread;
    else
        thread->hand(nullptr);
}

CallThreadCounts callThreadCounts() {
    ParkedThreads& threads = parked();
    vrv::MutexLock hold(threads.lock);
    return CallThreadCounts{threads.alive.load(), threads.idle.size()};
}
