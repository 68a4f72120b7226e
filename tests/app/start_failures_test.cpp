// SPDX-License-Identifier: MIT
// Failures of the real daemon's start, each made by a preloaded shim:
//  - it cannot register its terminating signals (the handler for SIGQUIT is
//    refused, see refuse_sigquit.c): it reports status 2, never starts the
//    core, and shuts down as after a failed start;
//  - its core cannot start (no thread can be created, see refuse_threads.c,
//    so the event handler thread never runs): the launcher reports status 3,
//    the core is stopped again (its plugins closed and unloaded) and the PID
//    file goes;
//  - another allocator is preloaded (jemalloc), whose heap the memory
//    measure cannot see: the service runs, and warns once that memory
//    throttling cannot see this allocator.
#include <signal.h>
#include <syslog.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>

#include "recorder_log.h"
#include "service_test.h"

namespace {

struct Mode {
    const char* name;
    bool foreground;
};

std::ostream& operator<<(std::ostream& os, const Mode& m) { return os << m.name; }

class ShimmedStartTest : public ServiceTest, public ::testing::WithParamInterface<Mode> {
  protected:
    // A plugin that records its entry points in a file.
    void InstallWatcher() {
        kit::installRecorder(m_dir / "bin/plugins", "watch.so", {.id = 7, .log = m_records});
    }
    // Starts the service with `shim` preloaded, in the mode of the case.
    // Through env(1), so that only the service gets the shim; it still sees
    // its own absolute path as argv[0].
    pid_t LaunchWith(const char* shim) {
        Launch launch{"/usr/bin/env",
                      {"env", std::string("LD_PRELOAD=") + shim, m_exe, "-p", m_pidFile},
                      m_dir.path(),
                      std::nullopt,
                      m_dir / "out.txt"};
        if (GetParam().foreground) launch.argv.push_back("-f");
        return m_procs.Start(launch);
    }
    std::string m_records = m_dir / "records.log";
};

using SignalRegistrationTest = ShimmedStartTest;
using FailedStartTest = ShimmedStartTest;

TEST_P(SignalRegistrationTest, ReportsTwoAndShutsDownWithoutStartingTheCore) {
    InstallWatcher();
    const pid_t launcher = LaunchWith(VRV_REFUSE_SIGQUIT);
    ASSERT_EQ(m_procs.WaitExit(launcher), 2) << ReadFile(m_dir / "out.txt");
    const std::string out = ReadFile(m_dir / "out.txt");

    if (GetParam().foreground) {
        EXPECT_NE(out.find("Could not register signal handlers"), std::string::npos) << out;
        EXPECT_NE(out.find("Done"), std::string::npos) << out;
        EXPECT_EQ(out.find("Successfully started"), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("Daemon returned 2"), std::string::npos) << out;
        const auto refused = m_sink->WaitFor(
            [](const SyslogEntry& e) { return e.text.starts_with("Could not register signal handlers"); });
        ASSERT_TRUE(refused);
        const pid_t daemon = refused->pid;
        m_procs.Adopt(daemon);
        EXPECT_EQ(refused->priority, LOG_ERR);
        // A system error: the framework adds the error's number and text.
        EXPECT_NE(refused->text.find("(error "), std::string::npos) << refused->text;
        EXPECT_EQ(m_procs.WaitExit(daemon), 0);
        ASSERT_TRUE(m_sink->Drain());
        // The daemon library may add its own line first; the service's own
        // messages end with these two.
        std::vector<std::string> texts;
        for (const SyslogEntry& e : m_sink->EntriesFrom(daemon)) texts.push_back(e.text);
        ASSERT_GE(texts.size(), 2u);
        EXPECT_EQ(std::vector<std::string>(texts.end() - 2, texts.end()),
                  (std::vector<std::string>{refused->text, "Done"}));
        EXPECT_EQ(std::count(texts.begin(), texts.end(), "Successfully started"), 0);
    }
    EXPECT_TRUE(WaitUntilGone(m_pidFile)) << "the PID file outlived the daemon";
    // The core was never started: no plugin was loaded.
    EXPECT_FALSE(FileExists(m_records)) << ReadFile(m_records);
}

TEST_P(FailedStartTest, ReportsThreeAndStopsTheCoreAgain) {
    InstallWatcher();
    const pid_t launcher = LaunchWith(VRV_REFUSE_THREADS);
    ASSERT_EQ(m_procs.WaitExit(launcher), 3) << ReadFile(m_dir / "out.txt");
    const std::string out = ReadFile(m_dir / "out.txt");

    if (GetParam().foreground) {
        EXPECT_NE(out.find("the event handler thread could not be started"), std::string::npos) << out;
        EXPECT_NE(out.find("Service routine did not start."), std::string::npos) << out;
        EXPECT_NE(out.find("Done"), std::string::npos) << out;
        EXPECT_EQ(out.find("Successfully started"), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("Daemon returned 3"), std::string::npos) << out;
        const auto failed = m_sink->WaitFor(
            [](const SyslogEntry& e) { return e.text.starts_with("Service routine did not start."); });
        ASSERT_TRUE(failed);
        const pid_t daemon = failed->pid;
        m_procs.Adopt(daemon);
        EXPECT_EQ(failed->priority, LOG_ERR);
        EXPECT_TRUE(m_sink->WaitFor([daemon](const SyslogEntry& e) {
            return e.pid == daemon && e.text == "the event handler thread could not be started";
        }));
        EXPECT_EQ(m_procs.WaitExit(daemon), 0);
        EXPECT_TRUE(
            m_sink->WaitFor([daemon](const SyslogEntry& e) { return e.pid == daemon && e.text == "Done"; }));
    }
    EXPECT_TRUE(WaitUntilGone(m_pidFile)) << "the PID file outlived the daemon";
    // The plugins were loaded and opened by the start, and closed and
    // unloaded by the stop that followed it, in that order.
    std::vector<std::string> lifecycle;
    for (const kit::Call& c : kit::readLog(m_records))
        if (c.entry == "Load" || c.entry == "Open" || c.entry == "Close" || c.entry == "Unload")
            lifecycle.push_back(c.entry);
    EXPECT_EQ(lifecycle, (std::vector<std::string>{"Load", "Open", "Close", "Unload"}))
        << ReadFile(m_records);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VRV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VRV_SANITIZED 1
#endif
#endif

using UnseenAllocatorTest = ShimmedStartTest;

TEST_P(UnseenAllocatorTest, WarnsOnceThatThrottlingCannotSeeIt) {
    if (std::string(VRV_JEMALLOC_LIB).empty()) GTEST_SKIP() << "jemalloc is not installed";
#ifdef VRV_SANITIZED
    GTEST_SKIP() << "the sanitizer's allocator takes the place of a preloaded one";
#endif
    const std::string warning = "memory throttling cannot see this allocator";
    const pid_t service = LaunchWith(VRV_JEMALLOC_LIB);
    ASSERT_TRUE(WaitForText(m_dir / "out.txt", warning)) << ReadFile(m_dir / "out.txt");
    ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started"));
    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_EQ(m_procs.WaitExit(service), 0);
    std::string out = ReadFile(m_dir / "out.txt");
    EXPECT_EQ(out.find(warning), out.rfind(warning)) << "more than once:\n" << out;

    // The C library's allocator: no warning in a whole run.
    std::filesystem::remove(m_dir / "out.txt");
    const pid_t plain = Run({"-f", "-p", m_pidFile});
    ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started"));
    ASSERT_EQ(kill(plain, SIGTERM), 0);
    EXPECT_EQ(m_procs.WaitExit(plain), 0);
    out = ReadFile(m_dir / "out.txt");
    EXPECT_NE(out.find("Done"), std::string::npos) << out;
    EXPECT_EQ(out.find(warning), std::string::npos) << out;
}

const auto kModes = ::testing::Values(Mode{"Daemon", false}, Mode{"Foreground", true});
const auto kModeName = [](const auto& info) { return std::string(info.param.name); };
INSTANTIATE_TEST_SUITE_P(Modes, SignalRegistrationTest, kModes, kModeName);
INSTANTIATE_TEST_SUITE_P(Modes, FailedStartTest, kModes, kModeName);
INSTANTIATE_TEST_SUITE_P(Modes, UnseenAllocatorTest, ::testing::Values(Mode{"Foreground", true}), kModeName);

}  // namespace
