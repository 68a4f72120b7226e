// SPDX-License-Identifier: MIT
#include "statistics_report.h"

#include <wx/log.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>

#include "call_thread_pool.h"
#include "crash_record.h"
#include "delivery_queue.h"
#include "event_delivery.h"
#include "hold_registry.h"
#include "plugin_list.h"
#include "scheduler_thread.h"
#include "wait.h"

namespace {

// The attribute sits on a separate declaration because GCC does not accept it after the declarator
// of a definition. It has the compiler check the arguments from the second on against the format
// in the first.
std::string format(const char* text, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* text, ...) {
    // A longer result is cut to 511 characters plus the terminator, so a very long plugin file
    // name or refusal list shortens its line but cannot overrun the buffer.
    char line[512];
    va_list args;
    va_start(args, text);
    std::vsnprintf(line, sizeof line, text, args);
    va_end(args);
    return line;
}

}  // namespace

// Until this has run, m_startedAt is 0, which lines() reads as "not started" and reports as 0 s
// up.
void StatisticsReport::started() { m_startedAt = vrv::coarseNanoseconds(); }

// Each figure is read on its own, the counters with relaxed loads, so the report is no single
// snapshot: while events flow, its numbers may disagree slightly.
std::vector<std::string> StatisticsReport::lines(const SchedulerThread* scheduler) const {
    std::vector<std::string> lines;
    const int64_t now = vrv::coarseNanoseconds();
    // Whole seconds, rounded down: 2,999,999,999 ns prints as 2 s.
    const long long up = m_startedAt == 0 ? 0 : (now - m_startedAt) / 1000000000;
    const DeliveryCounters& counters = m_delivery.counters();
    uint64_t refused = 0;
    std::string byStatus;
    // Undoes the offset of countRefusal: slot i holds status i - 1, so slot 0 is PE_NO_MEMORY. The
    // slot of PE_OK is never counted up and is skipped as zero.
    for (int i = 0; i < kStatusCount; ++i) {
        // Loaded once, so that the total and the text by status use the same number: counts of 3
        // and 2 give "3" and "2" in the list and 5 in total.
        const uint64_t n = m_refused[static_cast<size_t>(i)].load(std::memory_order_relaxed);
        if (n == 0) continue;
        refused += n;
        byStatus += format("%s%s %" PRIu64, byStatus.empty() ? "" : ", ", pe_status_name(i - 1), n);
    }
    // The brackets are passed as arguments, so that they vanish with an empty list.
    lines.push_back(format("statistics: up %lld s; events taken %" PRIu64 ", delivered %" PRIu64 " (%" PRIu64
                           " plugin calls), matched no plugin %" PRIu64 ", refused %" PRIu64 "%s%s%s",
                           up, m_events.queued(), counters.delivered.load(std::memory_order_relaxed),
                           counters.calls.load(std::memory_order_relaxed),
                           counters.unmatched.load(std::memory_order_relaxed), refused,
                           byStatus.empty() ? "" : " (", byStatus.c_str(), byStatus.empty() ? "" : ")"));
    lines.push_back(format("statistics: queue %" PRIu64 " events, %zu bytes now; peak %" PRIu64
                           " events, %" PRIu64 " bytes; queue bound %zu bytes",
                           m_delivery.waiting(), m_events.charged(),
                           counters.peakDepth.load(std::memory_order_relaxed),
                           counters.peakBytes.load(std::memory_order_relaxed), m_events.limit()));
    lines.push_back(format("statistics: buffers kept by plugins %zu; queued %" PRIu64 " events, %zu bytes",
                           m_holds.size(), m_delivery.waiting(), m_events.charged()));
    // Without a scheduler there is no source for the heap figures, but the throttling flag can
    // still be read.
    if (scheduler) {
        lines.push_back(
            format("statistics: heap in use %lu of limit %lu bytes; memory throttling %s, video %s",
                   static_cast<unsigned long>(scheduler->memoryInUseNow()),
                   static_cast<unsigned long>(scheduler->memoryLimit()),
                   scheduler->throttlingEnabled() ? "on" : "off",
                   m_throttling.load() ? "throttled" : "not throttled"));
    } else {
        lines.push_back(format("statistics: heap in use unknown (no scheduler); video %s",
                               m_throttling.load() ? "throttled" : "not throttled"));
    }
    for (const PluginRoute& plugin : m_plugins.table().plugins) {
        // A route without call statistics gets no line, and the pointer is not followed below.
        if (!plugin.callStats) continue;
        lines.push_back(format(
            "statistics: plugin %s (ID 0x%08x): %" PRIu64 " deliveries, longest Write or IOCTL %lld ms",
            plugin.fileName.c_str(), static_cast<unsigned>(plugin.id),
            plugin.callStats->calls.load(std::memory_order_relaxed),
            static_cast<long long>(plugin.callStats->longestNanoseconds.load(std::memory_order_relaxed) /
                                   1000000)));
    }
    for (const vrv::guard::Quarantine& quarantine : vrv::guard::quarantined())
        lines.push_back(format("statistics: plugin %s not loaded: %s (quarantined)", quarantine.file.c_str(),
                               vrv::guard::reasonOf(quarantine).c_str()));
    const CallThreadCounts threads = callThreadCounts();
    // Both counts come from the one call above. The subtraction is unsigned, so it relies on
    // parked threads being included in alive: 5 alive and 3 parked give 2 running.
    lines.push_back(format("statistics: call threads %zu running, %zu parked", threads.alive - threads.parked,
                           threads.parked));
    return lines;
}

void StatisticsReport::log(const SchedulerThread* scheduler) const {
    // The line goes in as an argument, not as the format, so a percent sign in a plugin's file
    // name is printed as it is.
    for (const std::string& line : lines(scheduler)) wxLogMessage("%s", line);
}
