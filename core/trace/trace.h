/* SPDX-License-Identifier: MIT */
// The trace of --verbose: what the service does with events, at a rate a
// person can read. Off by default; when off, a trace point costs one relaxed
// load of a flag, and only on the paths that refuse or drop something.
#pragma once

#include <atomic>
#include <new>

namespace vrv {

extern std::atomic<bool> g_tracing;

// Turns the trace on or off (the service host, from --verbose).
void setTracing(bool on);
inline bool tracing() { return g_tracing.load(std::memory_order_relaxed); }

// Logs one trace line, printf-style, as a message "trace: ...". At most
// kTraceLinesPerSecond lines a second; the rest are counted and said in one
// line when the next second's first line comes. Safe on any thread; never
// throws.
void traceLine(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline constexpr unsigned kTraceLinesPerSecond = 20;

}  // namespace vrv

// Logs a warning, printf-style, from a thread that must never fail (a
// sender's, inside FlatPluginEvent) and may be short of memory: the text is
// formatted into a fixed buffer and kept (a few; the rest are counted) until
// flushDeferredWarnings hands it to the log, on the scheduler's next tick.
// The framework's logging allocates, and does not survive a failed
// allocation (it dereferences the null block), so it never runs there.
namespace vrv {
void warnFromAnyThread(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Logs the warnings kept by warnFromAnyThread; the scheduler's tick and the
// stop call it.
void flushDeferredWarnings();
}  // namespace vrv

// Runs a logging statement on a thread that must never see an exception (a
// sender's, inside FlatPluginEvent): the framework's formatting allocates,
// and without memory the message is lost rather than the service.
#define VRV_LOG_NOTHROW(statement)        \
    do {                                  \
        try {                             \
            statement;                    \
        } catch (const std::bad_alloc&) { \
        }                                 \
    } while (0)

// A trace point: the arguments are evaluated only while tracing.
#define VRV_TRACE(...)                                   \
    do {                                                 \
        if (vrv::tracing()) vrv::traceLine(__VA_ARGS__); \
    } while (0)
