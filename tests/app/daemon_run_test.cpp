// SPDX-License-Identifier: MIT
// The daemon as users run it: launcher, PID file, signals, syslog, and the
// foreground mode.
#include <syslog.h>

#include <filesystem>
#include <ostream>
#include <string>

#include "kit.h"
#include "recorder_log.h"
#include "service_test.h"
#include "wait.h"

namespace {

TEST_F(ServiceTest, LauncherExitsZeroOnceStartedAndTheDaemonRunsOn) {
    const pid_t launcher = Run({"-p", m_pidFile});
    ASSERT_EQ(m_procs.WaitExit(launcher), 0) << ReadFile(m_dir / "out.txt");
    const auto started = Logged("Successfully started");
    ASSERT_TRUE(started);
    const pid_t daemon = started->pid;
    m_procs.Adopt(daemon);

    EXPECT_NE(daemon, launcher);
    EXPECT_TRUE(kit::running(daemon));
    EXPECT_EQ(started->ident, "vurevevuvo");
    EXPECT_EQ(started->facility, LOG_DAEMON >> 3);
    EXPECT_EQ(started->priority, LOG_INFO);
    EXPECT_EQ(ReadFile(m_pidFile), std::to_string(daemon) + "\n");
    EXPECT_EQ(WorkingDirectoryOf(daemon), Canonical(m_dir / "bin"));
    EXPECT_EQ(UmaskOf(daemon), "0022");
    // The launcher logs to its standard error only on failure.
    EXPECT_EQ(ReadFile(m_dir / "out.txt"), "");

    StopWith(daemon, SIGTERM);
    EXPECT_TRUE(WaitUntilGone(m_pidFile)) << "the PID file outlived the daemon";
    // Each message once, in this order, and nothing at error level.
    std::vector<std::string> texts;
    for (const SyslogEntry& e : m_sink->EntriesFrom(daemon)) {
        texts.push_back(e.text);
        EXPECT_GT(e.priority, LOG_ERR) << e.raw;
    }
    // The install has no plugins: the start report says so, naming where it
    // looked.
    const std::string plugins = Canonical(m_dir / "bin") + "/plugins";
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "no plugins (*.so) in " + plugins, "loaded 0 of 0 plugins from " + plugins,
                         "Successfully started", "Received signal 15, Exiting...", "Done"}));
}

class StopSignalTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(StopSignalTest, StopsInOrderAndRemovesThePidFile) {
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    ASSERT_EQ(WaitForPidFile(m_pidFile), daemon);
    StopWith(daemon, GetParam());
    EXPECT_TRUE(WaitUntilGone(m_pidFile));
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignalTest, ::testing::Values(SIGTERM, SIGINT, SIGQUIT),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Where the PID file cannot be created; "@" is the scratch directory.
struct PidFileCase {
    const char* name;
    const char* pidFile;
    const char* errorSuffix;
};

const PidFileCase kBadPidFiles[] = {
    {"DirectoryMissing", "@/missing/vurevevuvo.pid", " (error 2: No such file or directory)"},
    {"PathIsADirectory", "@/bin", " (error 17: File exists)"},
};

std::ostream& operator<<(std::ostream& os, const PidFileCase& c) { return os << c.name; }

class BadPidFileTest : public ServiceTest, public ::testing::WithParamInterface<PidFileCase> {
  protected:
    std::string PidFile() const {
        std::string p = GetParam().pidFile;
        return m_dir.path() + p.substr(1);
    }
};

// Without its PID file a second instance would not see this one: a
// supervisor that restarts on status 1 ran two cores that loaded every
// plugin. The core is not started; the daemon ends.
TEST_P(BadPidFileTest, LauncherReportsOneAndNothingIsLeftRunning) {
    const std::string calls = m_dir / "calls.log";
    kit::installRecorder(m_dir / "bin/plugins", "k.so", {.id = 0x10, .log = calls});
    const pid_t launcher = Run({"-p", PidFile()});
    ASSERT_EQ(m_procs.WaitExit(launcher), 1);
    EXPECT_NE(ReadFile(m_dir / "out.txt").find("Daemon returned 1"), std::string::npos)
        << ReadFile(m_dir / "out.txt");

    const auto failure = Logged(std::string("Could not create PID file") + GetParam().errorSuffix);
    ASSERT_TRUE(failure) << "no system error for the PID file";
    EXPECT_EQ(failure->priority, LOG_ERR);
    const pid_t daemon = failure->pid;
    m_procs.Adopt(daemon);
    EXPECT_EQ(m_procs.WaitExit(daemon), 0) << "the daemon runs on";
    EXPECT_FALSE(FileExists(calls)) << "a plugin was loaded";
    ASSERT_TRUE(m_sink->Drain());
    for (const SyslogEntry& e : m_sink->EntriesFrom(daemon)) EXPECT_NE(e.text, "Successfully started");
    EXPECT_TRUE(std::filesystem::is_directory(m_dir / "bin"));
}

INSTANTIATE_TEST_SUITE_P(PidFile, BadPidFileTest, ::testing::ValuesIn(kBadPidFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, ForegroundRunsWithoutForkingAndLogsToStandardError) {
    const pid_t pid = Run({"-f", "-p", m_pidFile});
    ASSERT_EQ(WaitForPidFile(m_pidFile), pid) << ReadFile(m_dir / "out.txt");
    ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started")) << ReadFile(m_dir / "out.txt");
    EXPECT_EQ(WorkingDirectoryOf(pid), Canonical(m_dir / "bin"));
    EXPECT_EQ(UmaskOf(pid), "0022");
    ASSERT_EQ(kill(pid, SIGINT), 0);
    EXPECT_EQ(m_procs.WaitExit(pid), 0);
    EXPECT_FALSE(FileExists(m_pidFile));

    const std::string output = ReadFile(m_dir / "out.txt");
    const size_t started = output.find("Successfully started");
    const size_t received = output.find("Received signal 2, Exiting...");
    const size_t done = output.find("Done");
    ASSERT_NE(started, std::string::npos) << output;
    ASSERT_NE(received, std::string::npos) << output;
    ASSERT_NE(done, std::string::npos) << output;
    EXPECT_LT(started, received);
    EXPECT_LT(received, done);
    ASSERT_TRUE(m_sink->Drain());
    EXPECT_TRUE(m_sink->EntriesFrom(pid).empty()) << "the foreground service wrote to syslog";
}

TEST_F(ServiceTest, ForegroundWithoutPidFileDoesNotStart) {
    const std::string pidFile = m_dir / "missing/vurevevuvo.pid";
    const pid_t pid = Run({"--foreground", "--pidfile", pidFile});
    EXPECT_EQ(m_procs.WaitExit(pid), 1);
    const std::string output = ReadFile(m_dir / "out.txt");
    EXPECT_NE(output.find("Could not create PID file (error 2: No such file or directory)"),
              std::string::npos)
        << output;
    EXPECT_EQ(output.find("Successfully started"), std::string::npos) << output;
}

// The daemon's settings file, core.xml in its state directory (the
// executable's), and the stop while the scheduler works on it.
class SettingsFileAtStopTest : public ServiceTest {
  protected:
    std::string SettingsFile() { return m_dir / "bin/core.xml"; }

    // The daemon's lines from "Received signal 15, Exiting..." on.
    std::vector<SyslogEntry> StopLines(pid_t daemon) {
        EXPECT_TRUE(m_sink->Drain());
        std::vector<SyslogEntry> lines;
        for (const SyslogEntry& e : m_sink->EntriesFrom(daemon))
            if (!lines.empty() || e.text == "Received signal 15, Exiting...") lines.push_back(e);
        return lines;
    }
};

// The start-up read of the settings file does not return, as on a disk or
// share that has hung (here a lease holds the file): SIGTERM still ends the
// daemon in order, "Done" and status 0, with one warning between that the
// stop went on without the scheduler, and the file as it was.
TEST_F(SettingsFileAtStopTest, StopGoesOnWithoutAReadThatHangs) {
    const std::string written = "<Kolt><Memory Throttling=\"0\"/></Kolt>";
    kit::writeFile(SettingsFile(), written);
    kit::HeldFile held(SettingsFile());
    if (!held.held()) GTEST_SKIP() << held.why();
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    ASSERT_TRUE(vrv::pollUntil(vrv::deadlineIn(20s), 5, [&] { return held.opening(); }))
        << "the daemon never read its settings file";
    StopWith(daemon, SIGTERM);
    const std::vector<SyslogEntry> lines = StopLines(daemon);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].priority, LOG_WARNING);
    EXPECT_EQ(
        lines[1].text.rfind("the scheduler thread has not ended 3000 ms into the stop: its read or save "
                            "of the settings file core.xml has not returned",
                            0),
        0u)
        << lines[1].text;
    EXPECT_EQ(lines[2].text, "Done");
    held.release();
    EXPECT_EQ(ReadFile(SettingsFile()), written);
}

// A stop once the start-up save has ended says what it always said.
TEST_F(SettingsFileAtStopTest, StopAfterTheSaveLogsNothingNew) {
    kit::writeFile(SettingsFile(), "<Kolt><Memory Throttling=\"0\"/></Kolt>");
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    const std::string saved =
        "<?xml ?>\n<Kolt Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"0\" />\n</Kolt>\n";
    ASSERT_TRUE(vrv::pollUntil(vrv::deadlineIn(20s), 5, [&] { return ReadFile(SettingsFile()) == saved; }))
        << "the settings file was never saved";
    StopWith(daemon, SIGTERM);
    std::vector<std::string> texts;
    for (const SyslogEntry& e : StopLines(daemon)) texts.push_back(e.text);
    EXPECT_EQ(texts, (std::vector<std::string>{"Received signal 15, Exiting...", "Done"}));
}

}  // namespace

// A plugin's PE_LOG lines carry the service's identity, facility and PID
// whether the service runs as a daemon or in the foreground.
class PluginSyslogTest : public ServiceTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PluginSyslogTest, PeLogLinesCarryTheServicesIdentityFacilityAndPid) {
    const bool foreground = GetParam();
    std::filesystem::copy_file(VRV_PE_LOG_PLUGIN, m_dir / "bin/plugins/pe_log.so");
    pid_t service = 0;
    if (foreground) {
        service = Run({"-f", "-p", m_pidFile});
        ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started")) << ReadFile(m_dir / "out.txt");
    } else {
        service = StartDaemon({"-p", m_pidFile});
        ASSERT_NE(service, 0);
    }
    const auto line = Logged("pe_log_plugin: loaded");
    ASSERT_TRUE(line) << "the plugin's line did not reach syslog";
    EXPECT_EQ(line->ident, "vurevevuvo") << line->raw;
    EXPECT_EQ(line->facility, LOG_DAEMON >> 3) << line->raw;
    EXPECT_EQ(line->priority, LOG_NOTICE) << line->raw;
    EXPECT_EQ(line->pid, service) << line->raw;
    if (foreground) {
        ASSERT_EQ(kill(service, SIGTERM), 0);
        EXPECT_EQ(m_procs.WaitExit(service), 0);
    } else {
        StopWith(service, SIGTERM);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, PluginSyslogTest, ::testing::Bool(),
                         [](const auto& info) { return std::string(info.param ? "Foreground" : "Daemon"); });
