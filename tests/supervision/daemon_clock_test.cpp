// SPDX-License-Identifier: MIT
// A jump of the system clock seen by the running service, with the clock of
// the daemon alone moved by libfaketime.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "daemon_harness.h"

using namespace kit;

namespace {

TEST(DaemonClock, JumpReportedToThePlugins) {
    if (std::string(VRV_FAKETIME_LIB).empty()) GTEST_SKIP() << "libfaketime is not installed";
    DaemonHarness d;
    d.addPlugin(SUP_LISTENER_SO, "listener");
    const std::string offset = d.path("faketime");
    writeFile(offset, "+0\n");
    ASSERT_TRUE(d.start(steppedClock(VRV_FAKETIME_LIB, offset)));
    // Running: the first tick's memory-state document has come.
    std::vector<Entry> log = waitForLog(d.logOf("listener"), [](const std::vector<Entry>& l) {
        for (const Entry& e : l)
            if (isMemoryState(e)) return true;
        return false;
    });

    writeFile(offset, "+3600\n");
    const auto isJump = [](const Entry& e) {
        return isText(e) && e.data.rfind("system time changed by ", 0) == 0;
    };
    log = waitForLog(d.logOf("listener"), [&](const std::vector<Entry>& l) {
        for (const Entry& e : l)
            if (isJump(e)) return true;
        return false;
    });
    // Some more ticks at the new time: still only the one report.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    log = readLog(d.logOf("listener"));
    std::vector<std::string> jumps;
    for (const Entry& e : log)
        if (isJump(e)) jumps.push_back(e.data);
    ASSERT_EQ(1u, jumps.size());
    // The tick that sees the jump may also cross a second of its own.
    EXPECT_TRUE(jumps[0] == "system time changed by 3600 seconds" ||
                jumps[0] == "system time changed by 3601 seconds")
        << jumps[0];
    EXPECT_TRUE(d.stop());
}

}  // namespace
