/* SPDX-License-Identifier: MIT */
// Fixture for tests that run the real executable: a private system log, a
// scratch directory with a copy of the service, and clean-up of every
// process left behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "service_process.h"
#include "syslog_sink.h"

// Reaping the daemon that a launcher leaves needs PR_SET_CHILD_SUBREAPER,
// which qemu-user refuses: those cases run in the native suite.
#ifdef VRV_UNDER_EMULATION
#define SKIP_DAEMON_UNDER_EMULATION() GTEST_SKIP() << "needs PR_SET_CHILD_SUBREAPER; runs natively"
#else
#define SKIP_DAEMON_UNDER_EMULATION() static_cast<void>(0)
#endif

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        m_sink = SyslogSink::Get(&why);
        if (!m_sink) GTEST_SKIP() << "no private /dev/log: " << why;
        ASSERT_TRUE(m_sink->Clear()) << "the log of an earlier test was not received";
        m_exe = InstallService(m_dir / "bin");
        m_pidFile = m_dir / "vurevevuvo.pid";
    }

    // Starts the installed copy by its absolute path with these arguments
    // (and these variables in its environment).
    pid_t Run(std::vector<std::string> args, const std::string& output = "out.txt",
              std::vector<std::pair<std::string, std::string>> environment = {}) {
        Launch launch{m_exe, {m_exe}, m_dir.path(), std::nullopt, m_dir / output, std::move(environment)};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        return m_procs.Start(launch);
    }

    // The first entry from `pid` (any process when 0) with this text.
    std::optional<SyslogEntry> Logged(const std::string& text, pid_t pid = 0,
                                      std::chrono::milliseconds timeout = 20s) {
        return m_sink->WaitFor(
            [&](const SyslogEntry& e) { return e.text == text && (pid == 0 || e.pid == pid); }, timeout);
    }

    // Runs a daemon through its launcher up to "Successfully started";
    // returns the daemon's PID (0 on failure, with the test failed).
    pid_t StartDaemon(std::vector<std::string> args) {
        const pid_t launcher = Run(args);
        const auto exit = m_procs.WaitExit(launcher);
        EXPECT_EQ(exit, 0) << ReadFile(m_dir / "out.txt");
        const auto started = Logged("Successfully started");
        EXPECT_TRUE(started) << "the daemon did not log its start";
        if (!started) return 0;
        m_procs.Adopt(started->pid);
        return started->pid;
    }

    // Sends `sig` and expects the orderly stop: the message, "Done", exit 0.
    void StopWith(pid_t daemon, int sig) {
        ASSERT_EQ(kill(daemon, sig), 0);
        EXPECT_EQ(m_procs.WaitExit(daemon), 0);
        EXPECT_TRUE(Logged("Received signal " + std::to_string(sig) + ", Exiting...", daemon));
        EXPECT_TRUE(Logged("Done", daemon));
    }

    ScratchDir m_dir;
    ServiceProcesses m_procs;
    SyslogSink* m_sink = nullptr;
    std::string m_exe;
    std::string m_pidFile;
};
