// SPDX-License-Identifier: MIT
#include "call_thread_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <new>
#include <utility>
#include <vector>

#include "mutex.h"

namespace {

// At most this many threads park at once; the rest end after their call.
constexpr size_t kMaxParked = 64;
// A parked thread that gets no call for this long ends.
constexpr int kParkMilliseconds = 10000;
// The parked threads of one runOnReserved are woken as a tree: the caller
// wakes the first kRoots, and each woken thread the next kFanOut.
constexpr size_t kRoots = 2;
constexpr size_t kFanOut = 2;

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
    // Wakes a reserved parked thread on the call built in its slot.
    void wake() { hand(&*m_call); }
    // The reserved parked threads this one wakes when it is woken itself.
    std::array<PluginThread*, kFanOut>& successors() { return m_successors; }

  protected:
    void execute() override {
        for (PluginCall* call = m_next.exchange(nullptr); call != nullptr; call = park()) {
            // Before the call, which may never return.
            for (PluginThread*& next : m_successors)
                if (next != nullptr) std::exchange(next, nullptr)->wake();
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
            // Reserved: its call is on the way, from the thread that took it
            // or from the one before it in its request's tree.
            while (!m_wake.wait(kParkMilliseconds)) {
            }
        }
        // hand() stores the call before it posts.
        return m_next.exchange(nullptr);
    }

    std::optional<PluginCall> m_call;
    bool m_fresh = true;
    std::array<PluginThread*, kFanOut> m_successors{};
    std::atomic<PluginCall*> m_next{nullptr};
    pt::semaphore m_wake;
};

}  // namespace

void reserveCallThreads(ReservedThread** threads, size_t n) {
    size_t taken = 0;
    {
        ParkedThreads& pool = parked();
        vrv::MutexLock hold(pool.lock);
        for (; taken < n && !pool.idle.empty(); ++taken) {
            threads[taken] = pool.idle.back();
            pool.idle.pop_back();
        }
    }
    for (; taken < n; ++taken) threads[taken] = new (std::nothrow) PluginThread();
}

std::optional<PluginCall>& callSlot(ReservedThread* reserved) {
    return static_cast<PluginThread*>(reserved)->slot();
}

void runOnReserved(ReservedThread* const* threads, pt::thread** started, size_t n) {
    // The k-th parked thread wakes those from kRoots + k * kFanOut on; its
    // successors are given as a second walk over the same threads reaches
    // it, so the tree needs no storage of its own.
    std::array<PluginThread*, kRoots> roots{};
    size_t nodes = 0, parent = 0, given = 0;
    const auto at = [threads](size_t i) { return static_cast<PluginThread*>(threads[i]); };
    for (size_t i = 0; i < n; ++i) {
        started[i] = at(i)->fresh() ? nullptr : at(i);
        if (started[i] == nullptr) continue;
        if (nodes < kRoots) {
            roots[nodes++] = at(i);
            continue;
        }
        while (at(parent)->fresh()) ++parent;
        at(parent)->successors()[given] = at(i);
        if (++given == kFanOut) {
            given = 0;
            ++parent;
        }
    }
    // From the first wake-up on, a parked thread may run its call, park
    // again and end at any moment.
    for (PluginThread* root : roots)
        if (root != nullptr) root->wake();
    for (size_t i = 0; i < n; ++i)
        if (started[i] == nullptr && at(i)->startOn(&*at(i)->slot())) started[i] = at(i);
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
