#include "trace.h"

#include <wx/log.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>

#include "mutex.h"

namespace vrv {

std::atomic<bool> g_tracing{false};

namespace {

// The rate limit: lines said in the current second, and lines dropped.
struct TraceBudget {
    Mutex lock;
    time_t second GUARDED_BY(lock) = 0;
    unsigned said GUARDED_BY(lock) = 0;
    unsigned long dropped GUARDED_BY(lock) = 0;
};

TraceBudget& budget() {
    static auto* b = new TraceBudget;  // never destroyed: traced from any thread until the end
    return *b;
}

}  // namespace

void setTracing(bool on) { g_tracing.store(on, std::memory_order_relaxed); }

void traceLine(const char* format, ...) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    unsigned long dropped = 0;
    {
        TraceBudget& b = budget();
        MutexLock hold(b.lock);
        if (now.tv_sec != b.second) {
            b.second = now.tv_sec;
            b.said = 0;
            dropped = b.dropped;
            b.dropped = 0;
        }
        if (b.said >= kTraceLinesPerSecond) {
            ++b.dropped;
            return;
        }
        ++b.said;
    }
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (dropped != 0) VRV_LOG_NOTHROW(wxLogMessage("trace: %lu more lines not shown", dropped));
    VRV_LOG_NOTHROW(wxLogMessage("trace: %s", text));
}

}  // namespace vrv
