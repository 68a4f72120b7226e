// SPDX-License-Identifier: MIT
// A daemon that does not report within 60 s: its only plugin's Load takes
// longer than that. The launcher gives up with both messages and 255; the
// daemon is not disturbed. In the suite the minute passes sixty times
// faster for the service (libfaketime hurries its clock and shortens its
// timed waits, the launcher's wait for the status among them); the soak run
// waits the whole minute.
#include <string>
#include <utility>
#include <vector>

#include "recorder_log.h"
#include "service_test.h"

namespace {

#ifdef VRV_LAUNCHER_REAL_TIME
#define LAUNCHER_TIMEOUT_TEST LauncherGivesUpAfterSixtySecondsWithBothMessagesAnd255
#else
#define LAUNCHER_TIMEOUT_TEST LauncherGivesUpAfterSixtyHurriedSecondsWithBothMessagesAnd255
#endif

TEST_F(ServiceTest, LAUNCHER_TIMEOUT_TEST) {
    std::vector<std::pair<std::string, std::string>> environment;
#ifndef VRV_LAUNCHER_REAL_TIME
    if (std::string(VRV_FAKETIME_LIB).empty()) GTEST_SKIP() << "libfaketime is not installed";
    environment = {{"LD_PRELOAD", VRV_FAKETIME_LIB}, {"FAKETIME", "+0 x60"}};
#endif
    const std::string plugins = m_dir / "bin/plugins";
    const std::string records = m_dir / "records.log";
    // Load waits ten minutes before it sends its one event, and returns
    // after that.
    kit::installRecorder(plugins, "slow.so",
                         {.id = 7,
                          .log = records,
                          .atLoad = {.pause = 10min, .events = {{.flags = PE_SELECT_2, .eventClass = 0x1}}}});

    const pid_t launcher = Run({"-p", m_pidFile}, "out.txt", environment);
    const auto daemon = WaitForPidFile(m_pidFile);
    ASSERT_TRUE(daemon);
    m_procs.Adopt(*daemon);

    ASSERT_EQ(m_procs.WaitExit(launcher, 90s), 255);
    const std::string out = ReadFile(m_dir / "out.txt");
    const size_t first = out.find("Timeout waiting for service to signal that it is running.");
    const size_t second =
        out.find("Please verify that the service is responding by connecting to it with a client.");
    ASSERT_NE(first, std::string::npos) << out;
    ASSERT_NE(second, std::string::npos) << out;
    EXPECT_LT(first, second);
    EXPECT_EQ(out.find("Daemon returned"), std::string::npos) << out;

    // The daemon is still inside Load, as it was: nothing ended or hurried it.
    EXPECT_TRUE(kit::running(*daemon));
    const auto entries = kit::readLog(records);
    EXPECT_EQ(kit::countEntries(entries, "Load"), 1u);
    EXPECT_EQ(kit::countEntries(entries, "Sent"), 0u) << "Load returned before the launcher gave up";
    EXPECT_FALSE(m_sink->WaitFor([](const SyslogEntry& e) { return e.text == "Successfully started"; }, 0ms));
    ASSERT_EQ(kill(*daemon, SIGKILL), 0);
    EXPECT_EQ(m_procs.WaitExit(*daemon), 128 + SIGKILL);
}

}  // namespace
