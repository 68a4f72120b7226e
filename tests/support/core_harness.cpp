// SPDX-License-Identifier: MIT
#include "core_harness.h"
#include "wait.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <wx/filename.h>

namespace kit {

// Runs a real core in a temporary install directory, on a clock and memory measure that the test
// sets. Plugins are copied in first; start then hands the fakes to the core. From there sync lines
// the test up with event delivery, by a marker event found in a plugin's log, and waitForTicks
// with the scheduler, by counting clock reads.
CoreHarness::CoreHarness() {
    // "core.xml" is read and written in the working directory, which the
    // service host makes the executable's directory.
    EXPECT_TRUE(m_cwd.entered());
    m_core = std::make_unique<ServiceCore>(wxFileName(wxString::FromUTF8(m_install.exePath())));
}

CoreHarness::~CoreHarness() {
    stop();
    // Destroyed before the working directory is restored, since the core finds core.xml relative
    // to it.
    m_core.reset();
    EXPECT_TRUE(m_cwd.restore());
}

void CoreHarness::addPlugin(const char* so, const std::string& name) {
    m_install.addPluginFile(so, name + ".so");
}

void CoreHarness::start() {
    // The lambdas hold shared copies, so a scheduler thread that outlives this harness still reads
    // valid fakes.
    std::shared_ptr<FakeClock> c = clock;
    std::shared_ptr<FakeMemory> m = memory;
    m_core->setSupervisionSeams({[c] {
                                     // Counted before the time is loaded, so a reached count does
                                     // not show that this tick's work is done.
                                     c->reads.fetch_add(1);
                                     return c->now.load();
                                 },
                                 [m] {
                                     m->samples.fetch_add(1);
                                     return m->bytes.load();
                                 },
                                 [c] { return c->steady.load(); }});
    ASSERT_TRUE(m_core->Start());
}

void CoreHarness::stop() {
    if (m_core) m_core->Stop();
}

void CoreHarness::destroyCore() {
    stop();
    m_core.reset();
}

std::vector<Call> CoreHarness::sync(const std::string& name) {
    // Numbered, so that a marker left in the log by an earlier sync cannot end this wait.
    const std::string marker = "sync marker " + std::to_string(++m_markers);
    m_core->postTextEvent(marker);
    std::vector<Call> log = waitForLog(logOf(name), [&](const std::vector<Call>& l) {
        for (const Call& e : l)
            if (isText(e) && e.bytes == marker) return true;
        return false;
    });
    std::vector<Call> before;
    bool found = false;
    for (const Call& e : log) {
        if (isText(e) && e.bytes.rfind("sync marker ", 0) == 0) {
            if (e.bytes == marker) {
                found = true;
                break;
            }
            continue;
        }
        before.push_back(e);
    }
    // If the wait runs out, the test fails here but still gets the calls logged so far.
    EXPECT_TRUE(found) << "the marker never reached " << name;
    return before;
}

void CoreHarness::waitForTicks(int more) {
    const int target = clock->reads.load() + more;
    vrv::pollUntil(vrv::deadlineIn(std::chrono::seconds(20)), 5,
                   [&] { return clock->reads.load() >= target; });
    EXPECT_GE(clock->reads.load(), target) << "the scheduler stopped ticking";
}

}  // namespace kit
