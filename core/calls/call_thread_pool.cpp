#include "call_thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <vector>

#include "mutex.h"
#include "plugin_call.h"
#include "wait.h"

namespace {

// At most this many threads park at once; the rest end after their call.
constexpr size_t kMaxParked = 64;
// A parked thread that gets no call for this long ends.
constexpr int kParkMilliseconds = 10000;
// Before it sleeps, a thread whose call has ended looks for the next call
// this long, so that calls in quick succession start without a wake-up; but
// only while calls are being handed out that close to each other, and never
// without a CPU to spare. Long enough for a sender that starts many Reads
// per request to come round to this plugin again (a request to 16 plugins
// takes it 20-60 us): a wake-up costs the sender more than the start itself.
constexpr auto kSpin = std::chrono::microseconds(100);
constexpr int64_t kRecentNanoseconds = 100000;

// When a call was last handed out or started, monotonic nanoseconds.
std::atomic<int64_t> g_lastCall{0};

int64_t nowNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(vrv::Clock::now().time_since_epoch()).count();
}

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

    void* storage() { return m_storage; }
    // Not started yet: made for the reservation.
    bool fresh() const { return m_fresh; }
    // Starts a fresh thread on the call in its storage; false when the
    // system could not start it.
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
            call->~PluginCall();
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
        if (vrv::spinningPays() &&
            nowNanoseconds() - g_lastCall.load(std::memory_order_relaxed) < kRecentNanoseconds)
            vrv::spinFor(kSpin, [this] { return m_next.load(std::memory_order_acquire) != nullptr; });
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

    alignas(PluginCall) unsigned char m_storage[sizeof(PluginCall)];
    bool m_fresh = true;
    std::atomic<PluginCall*> m_next{nullptr};
    pt::semaphore m_wake;
};

}  // namespace

ReservedThread* reserveCallThread() {
    g_lastCall.store(nowNanoseconds(), std::memory_order_relaxed);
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

void* callStorage(ReservedThread* reserved) { return static_cast<PluginThread*>(reserved)->storage(); }

pt::thread* runOnReserved(ReservedThread* reserved) {
    auto* thread = static_cast<PluginThread*>(reserved);
    auto* call = std::launder(static_cast<PluginCall*>(thread->storage()));
    if (!thread->fresh()) {
        thread->hand(call);
        return thread;
    }
    return thread->startOn(call) ? thread : nullptr;
}

void giveBack(ReservedThread* reserved) {
    auto* thread = static_cast<PluginThread*>(reserved);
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
