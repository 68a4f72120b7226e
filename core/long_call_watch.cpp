// SPDX-License-Identifier: MIT
#include "long_call_watch.h"

#include <wx/log.h>

#include <cstdio>

#include "crash_record.h"
#include "event_delivery.h"
#include "plugin_list.h"
#include "trace.h"
#include "wait.h"

namespace {

// Request 0 stands for a Write; an IOCTL carries a nonzero request.
const char* entryName(uint32_t request) {
    return entryPointName(request == 0 ? PLUGIN_ENTRY_WRITE : PLUGIN_ENTRY_IOCTL);
}

}  // namespace

// The start time identifies a call, so a new call that began between two ticks also counts as the
// return of the one warned of.
void LongCallWatch::check() {
    // Runs on the scheduler's tick. The call record is replaced only at
    // Start, before the scheduler runs.
    const DeliveryCall& call = *m_delivery.call();
    uint32_t id = 0;
    const bool inCall = call.calling(id);
    const int64_t start = call.start();
    const int64_t now = vrv::coarseNanoseconds();
    // Comes before the early return below, so pings go on when there is nothing to warn of.
    if (m_ping != nullptr) checkWatchdog(inCall, id, start, now);
    if (m_longCall.warned && (!inCall || start != m_longCall.start)) {
        // Half a second is added to round to the nearest second: 7.6 s is logged as 8, 7.4 s as 7.
        const long long seconds = (now - m_longCall.start + 500000000) / 1000000000;
        VRV_LOG_NOTHROW(wxLogWarning("plugin %s: %s returned after %lld s", m_longCall.plugin,
                                     entryName(m_longCall.request), seconds));
        m_longCall.warned = false;
    }
    if (!inCall || m_longCall.warned || now - start < int64_t(kLongCallSeconds) * 1000000000) return;
    m_longCall.warned = true;
    m_longCall.start = start;
    m_longCall.request = call.request();
    char unnamed[32];
    std::snprintf(unnamed, sizeof unnamed, "with ID 0x%08x", static_cast<unsigned>(id));
    m_longCall.plugin = unnamed;
    for (const PluginRoute& plugin : m_plugins.table().plugins)
        if (plugin.id == id) m_longCall.plugin = plugin.fileName;
    const uint64_t waiting = m_delivery.waiting();
    // The call under way is itself counted as waiting, so 4 waiting means 3 behind it; the test
    // keeps 0 from wrapping around.
    const uint64_t behind = waiting > 0 ? waiting - 1 : 0;
    VRV_LOG_NOTHROW(wxLogWarning(
        "plugin %s: %s has not returned for %lld s; %llu events wait behind it, "
        "undelivered until it returns",
        m_longCall.plugin, entryName(m_longCall.request), static_cast<long long>((now - start) / 1000000000),
        static_cast<unsigned long long>(behind)));
}

void LongCallWatch::checkWatchdog(bool inCall, uint32_t id, int64_t start, int64_t now) {
    // The old mark is taken back before a new one can be set, so at most one is outstanding.
    if (m_stuckMark != 0 && (!inCall || start != m_stuckStart)) {
        vrv::guard::unmarkCall(m_stuckMark);
        m_stuckMark = 0;
    }
    // With a period of 20 s, a call counts as stuck after more than 10 s, and pings are at least 5
    // s apart.
    const bool stuck = inCall && now - start > m_watchdogPeriod / 2;
    if (stuck && m_stuckMark == 0) {
        int slot = -1;
        for (const PluginRoute& plugin : m_plugins.table().plugins)
            if (plugin.id == id) slot = plugin.guardSlot;
        const uint32_t entry = m_delivery.call()->request() == 0 ? PLUGIN_ENTRY_WRITE : PLUGIN_ENTRY_IOCTL;
        m_stuckMark = vrv::guard::markOf(slot, entry);
        m_stuckStart = start;
        // When markOf gives 0 nothing is recorded, and the next tick tries again while the call is
        // still stuck.
        if (m_stuckMark != 0) vrv::guard::markCall(m_stuckMark);
    }
    if (stuck || now - m_lastPing < m_watchdogPeriod / 4) return;
    m_lastPing = now;
    m_ping();
}
