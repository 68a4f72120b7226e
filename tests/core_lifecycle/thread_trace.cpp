/*
 * Records the kernel ID, start time and end time of each thread that reports through the layer's
 * start hook. The hook adds a record and arms a thread-local object, whose destructor fills in the
 * end time as the thread exits. Call reset first, as it installs the hook and clears any slowExit
 * choice; slowExit must then come before the chosen thread starts.
 */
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
size_t g_slowIndex = SIZE_MAX;
unsigned g_slowMs = 0;

// Destroyed by the C++ run time as the thread exits, after everything the
// layer runs on it.
struct ExitWatch {
    size_t index = SIZE_MAX;
    unsigned lingerMs = 0;
    ~ExitWatch() {
        if (index == SIZE_MAX) return;
        // Lingers before taking the lock, so other threads can still record and be read meanwhile.
        if (lingerMs != 0) pt::psleep(lingerMs);
        std::lock_guard<std::mutex> guard(g_lock);
        if (index < g_threads.size()) g_threads[index].endNs = monotonicNs();
    }
};

thread_local ExitWatch t_watch;

void onThreadStart() {
    std::lock_guard<std::mutex> guard(g_lock);
    t_watch.index = g_threads.size();
    t_watch.lingerMs = t_watch.index == g_slowIndex ? g_slowMs : 0;
    g_threads.push_back({static_cast<pid_t>(syscall(SYS_gettid)), monotonicNs(), 0});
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
    g_slowIndex = SIZE_MAX;
    g_slowMs = 0;
}

std::vector<ThreadLife> threads() {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_threads;
}

bool waitAllEnded() {
    for (int i = 0; i < 1000; ++i) {
        bool running = false;
        // An end time of 0 marks a thread still running; 1000 rounds of 10 ms allow about ten
        // seconds.
        for (const ThreadLife& t : threads()) running = running || t.endNs == 0;
        if (!running) return true;
        pt::psleep(10);
    }
    return false;
}

void slowExit(size_t index, unsigned milliseconds) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_slowIndex = index;
    g_slowMs = milliseconds;
}

}  // namespace trace
