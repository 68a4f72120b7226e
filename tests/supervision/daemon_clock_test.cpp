// SPDX-License-Identifier: MIT
// A jump of the system clock seen by the running service, with the clock of
// the daemon alone moved by libfaketime.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

#include "daemon_harness.h"

using namespace kit;

namespace {

// Starts the daemon with a listener, its clock stepped by what `offset`
// holds (+0 now), and waits until it runs: the first tick's memory-state
// document has come.
bool startWithListener(DaemonHarness& d, const std::string& offset) {
    d.addPlugin(SUP_LISTENER_SO, "listener");
    stepClock(offset, "+0");
    if (!d.start(steppedClock(VRV_FAKETIME_LIB, offset))) return false;
    const auto running = [](const std::vector<Call>& l) {
        for (const Call& e : l)
            if (isMemoryState(e)) return true;
        return false;
    };
    return running(waitForLog(d.logOf("listener"), running));
}

TEST(DaemonClock, JumpReportedToThePlugins) {
    if (std::string(VRV_FAKETIME_LIB).empty()) GTEST_SKIP() << "libfaketime is not installed";
    DaemonHarness d;
    const std::string offset = d.path("faketime");
    ASSERT_TRUE(startWithListener(d, offset));

    stepClock(offset, "+3600");
    std::vector<Call> log;
    const auto isJump = [](const Call& e) {
        return isText(e) && e.bytes.rfind("system time changed by ", 0) == 0;
    };
    log = waitForLog(d.logOf("listener"), [&](const std::vector<Call>& l) {
        for (const Call& e : l)
            if (isJump(e)) return true;
        return false;
    });
    // More ticks at the new time: still only the one report. A SIGHUP has
    // the next tick read the settings again and send them before it looks
    // at the clock; the texts of a tick come before the next tick's
    // document, so once the third document has come, the two ticks before
    // it have compared the new time with the new time.
    const auto settingsDocuments = [](const std::vector<Call>& l) {
        size_t n = 0;
        for (const Call& e : l)
            if (isTargetedDocument(e) && e.bytes.find("<Memory ") != std::string::npos) ++n;
        return n;
    };
    const size_t before = settingsDocuments(log);
    for (size_t reloads = 1; reloads <= 3; ++reloads) {
        ASSERT_EQ(0, kill(d.pid(), SIGHUP));
        log = waitForLog(d.logOf("listener"), [&](const std::vector<Call>& l) {
            return settingsDocuments(l) >= before + reloads;
        });
        ASSERT_EQ(settingsDocuments(log), before + reloads) << "the settings were not sent again";
    }
    std::vector<std::string> jumps;
    for (const Call& e : log)
        if (isJump(e)) jumps.push_back(e.bytes);
    ASSERT_EQ(1u, jumps.size());
    // The tick that sees the jump may also cross a second of its own.
    EXPECT_TRUE(jumps[0] == "system time changed by 3600 seconds" ||
                jumps[0] == "system time changed by 3601 seconds")
        << jumps[0];
    EXPECT_TRUE(d.stop());
}

// Stopped for three seconds (SIGSTOP, as a stalled board holds it up), the
// service's clock advanced as much as the time that passed: no change of the
// system time. It used to tell the plugins "system time changed by 3
// seconds". The hour set forward after it is reported as exactly that.
TEST(DaemonClock, StoppedServiceReportsNoJump) {
    if (std::string(VRV_FAKETIME_LIB).empty()) GTEST_SKIP() << "libfaketime is not installed";
    DaemonHarness d;
    const std::string offset = d.path("faketime");
    ASSERT_TRUE(startWithListener(d, offset));

    ASSERT_EQ(0, kill(d.pid(), SIGSTOP));
    // The stall itself, not a wait for the service: it is stopped.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    ASSERT_EQ(0, kill(d.pid(), SIGCONT));
    stepClock(offset, "+3600");
    const auto jumps = [](const std::vector<Call>& l) {
        std::vector<std::string> out;
        for (const Call& e : l)
            if (isText(e) && e.bytes.rfind("system time changed by ", 0) == 0) out.push_back(e.bytes);
        return out;
    };
    const std::vector<Call> log =
        waitForLog(d.logOf("listener"), [&](const std::vector<Call>& l) { return !jumps(l).empty(); });
    EXPECT_EQ(std::vector<std::string>{"system time changed by 3600 seconds"}, jumps(log));
    EXPECT_TRUE(d.stop());
}

}  // namespace
