// SPDX-License-Identifier: MIT
#include "thread_trace.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <mutex>

#include "pt.h"

namespace trace {
namespace {

std::mutex g_lock;
std::vector<ThreadLife> g_threads;
// Counts the resets: a thread started before the latest one (an autofree
// call thread of an earlier test that is still on its way out, say) must
// not mark the end of the thread that now has its index.
uint64_t g_generation = 0;
pid_t g_slowTid = 0;
unsigned g_slowMs = 0;

// Destroyed by the C++ run time as the thread exits, after everything the
// layer runs on it.
struct ExitWatch {
    size_t index = SIZE_MAX;
    pid_t tid = 0;
    uint64_t generation = 0;
    ~ExitWatch() {
        if (index == SIZE_MAX) return;
        unsigned lingerMs = 0;
        {
            std::lock_guard<std::mutex> guard(g_lock);
            if (tid == g_slowTid) lingerMs = g_slowMs;
        }
        if (lingerMs != 0) pt::psleep(lingerMs);
        std::lock_guard<std::mutex> guard(g_lock);
        if (generation == g_generation && index < g_threads.size()) g_threads[index].endNs = monotonicNs();
    }
};

thread_local ExitWatch t_watch;

void onThreadStart() {
    std::lock_guard<std::mutex> guard(g_lock);
    t_watch.index = g_threads.size();
    t_watch.generation = g_generation;
    t_watch.tid = static_cast<pid_t>(syscall(SYS_gettid));
    g_threads.push_back({t_watch.tid, monotonicNs(), 0});
}

}  // namespace

uint64_t monotonicNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

void reset() {
    pt::setThreadStartHook(&onThreadStart);
    std::lock_guard<std::mutex> guard(g_lock);
    g_threads.clear();
    ++g_generation;
    g_slowTid = 0;
    g_slowMs = 0;
}

std::vector<ThreadLife> threads() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_threads;
}

std::vector<ThreadLife> waitForThreads(size_t count, unsigned milliseconds) {
    const uint64_t deadline = monotonicNs() + uint64_t{milliseconds} * 1000000u;
    for (;;) {
        std::vector<ThreadLife> lives = threads();
        if (lives.size() >= count || monotonicNs() > deadline) return lives;
        pt::psleep(5);
    }
}

void slowExit(pid_t tid, unsigned milliseconds) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_slowTid = tid;
    g_slowMs = milliseconds;
}

const ThreadLife* find(const std::vector<ThreadLife>& lives, long tid) {
    for (const ThreadLife& t : lives)
        if (t.tid == tid) return &t;
    return nullptr;
}

}  // namespace trace
