// SPDX-License-Identifier: MIT
#include "trace.h"

#include <wx/log.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "mutex.h"
#include "wait.h"

namespace vrv {

// Two paths lead from a printf-style call to the log, each with its own lock and fixed buffers. A
// trace line is logged at once by its caller if the current second's budget allows; a warning is
// parked in a small table until a flush logs it. Both log only after releasing their lock, so a
// slow log holds up no other caller.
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

// Warnings from senders' threads, until the scheduler's tick logs them.
struct DeferredWarnings {
    static constexpr unsigned kKept = 8;
    Mutex lock;
    char texts[kKept][256] GUARDED_BY(lock) = {};
    unsigned count GUARDED_BY(lock) = 0;
    unsigned long lost GUARDED_BY(lock) = 0;
};

DeferredWarnings& deferred() {
    static auto* d = new DeferredWarnings;  // never destroyed, like the budget
    return *d;
}

}  // namespace

void warnFromAnyThread(const char* format, ...) {
    // Formatted before the lock is taken, so the lock covers only a copy; longer text is cut to
    // 255 characters.
    char text[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    DeferredWarnings& d = deferred();
    MutexLock hold(d.lock);
    // A full table keeps its oldest entries: a ninth warning before a flush only raises the count.
    if (d.count < DeferredWarnings::kKept)
        std::memcpy(d.texts[d.count++], text, sizeof text);
    else
        ++d.lost;
}

void flushDeferredWarnings() {
    DeferredWarnings& d = deferred();
    char texts[DeferredWarnings::kKept][256];
    unsigned count;
    unsigned long lost;
    {
        // Copied out because senders may refill the slots while the copies are being logged.
        MutexLock hold(d.lock);
        count = d.count;
        lost = d.lost;
        std::memcpy(texts, d.texts, sizeof texts);
        d.count = 0;
        d.lost = 0;
    }
    for (unsigned i = 0; i < count; ++i) VRV_LOG_NOTHROW(wxLogWarning("%s", texts[i]));
    if (lost != 0) VRV_LOG_NOTHROW(wxLogWarning("%lu more warnings lost for want of memory", lost));
}

void setTracing(bool on) { g_tracing.store(on, std::memory_order_relaxed); }

void traceLine(const char* format, ...) {
    const time_t second = static_cast<time_t>(vrv::coarseNanoseconds() / 1000000000);
    unsigned long dropped = 0;
    {
        TraceBudget& b = budget();
        MutexLock hold(b.lock);
        // With 25 calls in one second, 20 are logged and 5 counted; the first call in a later
        // second reports the 5 before its own line.
        if (second != b.second) {
            b.second = second;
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
