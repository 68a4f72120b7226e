// SPDX-License-Identifier: MIT
#include "throttling.h"

#include <vurevevuvo/plugin.h>

#include "core_document.h"
#include "supervised_core.h"
#include "trace.h"

void Throttling::sendMemoryState(SupervisedCore& core, time_t t) {
    TiXmlElement memory("Memory");
    memory.SetAttribute("ID", vrv::printedNumber(PE_CORE_ID));
    memory.SetAttribute("Throttling", core.throttling() ? 1 : 0);
    memory.SetAttribute("Time", static_cast<int>(t));
    core.postXmlEvent(vrv::coreDocument(memory, false), PE_SELECT_3);
}

// The release delay: a minute on the steady clock after the latest low
// sample, so at least a minute whatever second of the wall clock the samples
// fall in.
constexpr int64_t kReleaseMilliseconds = 60 * 1000;

void Throttling::update(SupervisedCore& core, bool low, time_t now, int64_t steadyMilliseconds) {
    // The router reads the flag on every video event: it follows the latest
    // sample at once, while the plugins hear of the end only after the delay.
    if (low != core.throttling())
        VRV_TRACE("memory %s the limit: video events %s", low ? "above" : "below",
                  low ? "refused with PE_THROTTLED" : "admitted again");
    core.setThrottling(low);
    if (low) {
        if (m_throttleSince == 0) {
            core.postTextEvent("available system memory is low, throttling video");
            sendMemoryState(core, now);
        }
        m_throttleSince = now;
        m_lowSteadyMilliseconds = steadyMilliseconds;
        return;
    }
    // A minute that has passed, whatever the wall clock was set to meanwhile.
    if (m_throttleSince != 0 && steadyMilliseconds - m_lowSteadyMilliseconds >= kReleaseMilliseconds) {
        core.postTextEvent("available system memory ok, not throttling video");
        sendMemoryState(core, m_throttleSince);
        m_throttleSince = 0;
    }
}

void Throttling::turnOff(SupervisedCore& core) {
    core.setThrottling(false);
    if (m_throttleSince == 0) return;
    core.postTextEvent("available system memory ok, not throttling video");
    sendMemoryState(core, m_throttleSince);
    m_throttleSince = 0;
}
