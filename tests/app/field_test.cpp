// SPDX-License-Identifier: MIT
// The daemon as the field meets it: stray signals, a plugin that writes to
// a closed pipe, a caller with more than 1,024 open descriptors, and PID
// files left by an instance that crashed or that still runs.
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>

#include "recorder_log.h"
#include "service_test.h"

namespace {

namespace fs = std::filesystem;

// --- Signals that a daemon meets by accident ----------------------------

class StraySignalTest : public ServiceTest, public ::testing::WithParamInterface<int> {};

TEST_P(StraySignalTest, IsLoggedAndTheDaemonRunsOnUntilSigterm) {
    SKIP_DAEMON_UNDER_EMULATION();
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    ASSERT_EQ(WaitForPidFile(m_pidFile), daemon);

    const int sig = GetParam();
    ASSERT_EQ(kill(daemon, sig), 0);
    const auto warning =
        Logged("Received signal " + std::to_string(sig) + " but did nothing with it.", daemon);
    ASSERT_TRUE(warning) << "no warning for signal " << sig;
    EXPECT_EQ(warning->priority, LOG_WARNING);
    EXPECT_TRUE(kit::running(daemon));
    EXPECT_EQ(ReadFile(m_pidFile), std::to_string(daemon) + "\n");

    StopWith(daemon, SIGTERM);
    EXPECT_TRUE(WaitUntilGone(m_pidFile)) << "the PID file outlived the daemon";
}

INSTANTIATE_TEST_SUITE_P(Signals, StraySignalTest,
                         ::testing::Values(SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGWINCH, SIGIO, SIGPWR),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// --- SIGHUP: the settings read again ------------------------------------

// What logrotate and operators send reads core.xml again and applies it at
// once: here throttling, on from the first sample with a limit of one byte,
// is turned off, and the plugins hear that it has ended. The file is left as
// its writer made it (a rewrite could replace a newer one of the writer's).
TEST_F(ServiceTest, SighupReadsTheSettingsAgainAndAppliesThemAtOnce) {
    SKIP_DAEMON_UNDER_EMULATION();
    const std::string plugins = m_dir / "bin/plugins";
    const std::string records = m_dir / "listener.records";
    kit::RecorderSettings listener{.id = 0x20, .acceptsWrite = true, .log = records};
    listener.services.fill(0xFFFFFFFFu);
    kit::installRecorder(plugins, "listener.so", listener);
    const std::string settings = m_dir / "bin/core.xml";
    std::ofstream(settings) << "<Kolt><Memory Throttling=\"1\" Limit=\"1\"/></Kolt>";

    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    ASSERT_TRUE(WaitForText(records, "available system memory is low, throttling video"));

    const std::string written =
        "<Settings>\n  <!-- the operator's -->\n  <Memory Throttling=\"0\" "
        "Limit=\"5000000\"/>\n</Settings>\n";
    std::ofstream(settings, std::ios::trunc) << written;
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    EXPECT_TRUE(
        Logged("settings read again from core.xml: memory throttling off, limit 5000000 bytes", daemon));
    EXPECT_TRUE(WaitForText(records, "available system memory ok, not throttling video"));
    EXPECT_EQ(ReadFile(settings), written) << "the file was rewritten";
    EXPECT_TRUE(kit::running(daemon));
    StopWith(daemon, SIGTERM);
    EXPECT_TRUE(WaitUntilGone(m_pidFile));
}

// A SIGHUP while someone writes core.xml in place: what it reads does not
// parse (torn). The settings in force stay (off, 5000000 bytes), the file is
// left as it is, nothing is put beside it, and a warning names the file. It
// used to apply the default and write Throttling="1" over the operator's
// setting.
TEST_F(ServiceTest, SighupWithAFileThatDoesNotParseKeepsTheSettingsInForceAndTheFile) {
    SKIP_DAEMON_UNDER_EMULATION();
    const std::string settings = m_dir / "bin/core.xml";
    std::ofstream(settings) << "<Kolt><Memory Throttling=\"0\" Limit=\"5000000\"/></Kolt>";
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    // The start reads and rewrites it, as always.
    ASSERT_TRUE(WaitForText(settings, "<Kolt Delta=\"0\">"));

    const std::string torn = "<?xml ?>\n<Kolt Delta=\"0\">\n    <Memory ID=\"-2147483648\" Thrott";
    std::ofstream(settings, std::ios::trunc) << torn;
    ASSERT_EQ(kill(daemon, SIGHUP), 0);
    const auto warned = m_sink->WaitFor([daemon](const SyslogEntry& e) {
        return e.pid == daemon && e.text.starts_with("settings file core.xml does not parse (");
    });
    ASSERT_TRUE(warned);
    EXPECT_EQ(warned->priority, LOG_WARNING);
    EXPECT_NE(warned->text.find("the settings in force are kept and the file is left as it is"),
              std::string::npos)
        << warned->text;
    ASSERT_EQ(kill(daemon, SIGUSR1), 0);
    EXPECT_TRUE(m_sink->WaitFor([daemon](const SyslogEntry& e) {
        return e.pid == daemon && e.text.starts_with("statistics: heap in use ") &&
               e.text.find(" of limit 5000000 bytes; memory throttling off,") != std::string::npos;
    })) << "the settings in force changed";
    EXPECT_EQ(ReadFile(settings), torn) << "the file was changed";
    EXPECT_FALSE(FileExists(settings + ".bad"));
    StopWith(daemon, SIGTERM);
    for (const SyslogEntry& e : m_sink->EntriesFrom(daemon))
        EXPECT_FALSE(e.text.starts_with("settings read again")) << e.text;
}

// --- Where the plugins come from and what the log says of them ----------

class ForegroundTest : public ServiceTest {
  protected:
    void StopForeground(pid_t service) {
        ASSERT_EQ(kill(service, SIGTERM), 0);
        EXPECT_EQ(m_procs.WaitExit(service), 0);
        EXPECT_NE(ReadFile(m_dir / "out.txt").find("Done"), std::string::npos) << ReadFile(m_dir / "out.txt");
    }
};

// --plugins names another directory, relative to where the service was
// started; the log names each plugin loaded and the count.
TEST_F(ForegroundTest, PluginsOptionAndTheStartReport) {
    const std::string own = m_dir / "mine";
    std::filesystem::create_directories(own);
    kit::installRecorder(own, "one.so", {.id = 0x1234, .services = {0, 0, 0xFFu}, .acceptsWrite = true});
    std::ofstream(own + "/notes.so") << "not a shared object\n";
    // Started from m_dir (the launch's working directory), so "mine" is
    // found there, not beside the executable.
    const pid_t service = Run({"-f", "-p", m_pidFile, "--plugins", "mine"});
    ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started")) << ReadFile(m_dir / "out.txt");
    const std::string out = ReadFile(m_dir / "out.txt");
    EXPECT_NE(out.find("plugin one.so: ID 0x00001234, Read no, Write yes"), std::string::npos) << out;
    EXPECT_NE(out.find("loaded 1 of 2 plugins from " + Canonical(own)), std::string::npos) << out;
    StopForeground(service);
}

// --plugins with a list searches each directory in turn: a file name found
// twice is loaded from the first, and the later one is named as not loaded.
// --state-dir takes core.xml out of the executable's directory.
TEST_F(ForegroundTest, PluginDirectoryListAndStateDirectory) {
    const std::string admin = m_dir / "admin", packaged = m_dir / "packaged", state = m_dir / "state";
    for (const std::string& d : {admin, packaged, state}) std::filesystem::create_directories(d);
    const auto add = [](const std::string& dir, const char* name, uint32_t id) {
        kit::installRecorder(dir, name, {.id = id});
    };
    add(admin, "same.so", 0x1001);
    add(packaged, "same.so", 0x2001);
    add(packaged, "other.so", 0x2002);
    const pid_t service = Run({"-f", "-p", m_pidFile, "--plugins", "admin:packaged", "--state-dir", "state"});
    ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started")) << ReadFile(m_dir / "out.txt");
    ASSERT_TRUE(WaitForText(state + "/core.xml", "</Kolt>")) << "core.xml not written to the state directory";
    const std::string out = ReadFile(m_dir / "out.txt");
    EXPECT_NE(out.find("plugin same.so: ID 0x00001001"), std::string::npos) << out;
    EXPECT_EQ(out.find("ID 0x00002001"), std::string::npos) << out;
    EXPECT_NE(out.find("plugin other.so: ID 0x00002002"), std::string::npos) << out;
    EXPECT_NE(out.find("plugin same.so in " + Canonical(packaged) + " not loaded: the one in " +
                       Canonical(admin) + ", listed first, is"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("loaded 2 of 2 plugins from " + Canonical(admin) + ":" + Canonical(packaged)),
              std::string::npos)
        << out;
    StopForeground(service);
    EXPECT_FALSE(FileExists(m_dir / "bin/core.xml")) << "core.xml written beside the executable";
}

// A service started where there are no plugins says so, naming the place.
TEST_F(ForegroundTest, MissingPluginsDirectoryIsAWarningThatNamesIt) {
    const pid_t service = Run({"-f", "-p", m_pidFile, "--plugins", "nowhere"});
    ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started")) << ReadFile(m_dir / "out.txt");
    const std::string out = ReadFile(m_dir / "out.txt");
    EXPECT_NE(out.find("plugins directory " + m_dir.path() + "/nowhere does not exist"), std::string::npos)
        << out;
    EXPECT_NE(out.find("loaded 0 of 0 plugins"), std::string::npos) << out;
    StopForeground(service);
}

// --- A plugin's write to a closed pipe or socket -------------------------

struct Mode {
    const char* name;
    bool foreground;
};

std::ostream& operator<<(std::ostream& os, const Mode& m) { return os << m.name; }

const Mode kModes[] = {{"Daemon", false}, {"Foreground", true}};

// A case run in each mode: a daemon through its launcher, or in the
// foreground.
class ModeTest : public ServiceTest, public ::testing::WithParamInterface<Mode> {
  protected:
    // The service up to "Successfully started"; 0, with the test failed,
    // when it did not get there.
    pid_t StartInMode() {
        if (!GetParam().foreground) return StartDaemon({"-p", m_pidFile});
        const pid_t service = Run({"-f", "-p", m_pidFile});
        EXPECT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started")) << ReadFile(m_dir / "out.txt");
        return service;
    }
    // Whether the service that has ended logged "Done", where its mode logs.
    bool LoggedDone(pid_t service) {
        if (!GetParam().foreground) return Logged("Done", service).has_value();
        return ReadFile(m_dir / "out.txt").find("Done") != std::string::npos;
    }
};

using BrokenPipeTest = ModeTest;

TEST_P(BrokenPipeTest, PluginGetsEpipeAndTheServiceStopsCleanly) {
    if (!GetParam().foreground) SKIP_DAEMON_UNDER_EMULATION();
    const std::string plugin = m_dir / "bin/plugins/broken_pipe.so";
    std::filesystem::copy_file(VRV_BROKEN_PIPE_PLUGIN, plugin);
    const std::string outcome = plugin + ".out";

    const pid_t service = StartInMode();
    ASSERT_NE(service, 0);
    // Open has returned by "Successfully started"; the thread's line follows.
    ASSERT_TRUE(WaitForText(outcome, "thread ")) << ReadFile(outcome);
    EXPECT_EQ(ReadFile(outcome).find("open EPIPE\n"), 0u) << ReadFile(outcome);
    EXPECT_NE(ReadFile(outcome).find("thread EPIPE\n"), std::string::npos) << ReadFile(outcome);
    // From outside as well: the signal is ignored.
    ASSERT_EQ(kill(service, SIGPIPE), 0);
    ASSERT_EQ(kill(service, SIGUSR2), 0);
    if (GetParam().foreground) {
        ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Received signal 12 but did nothing with it."));
    } else {
        ASSERT_TRUE(Logged("Received signal 12 but did nothing with it.", service));
    }
    EXPECT_TRUE(kit::running(service));
    EXPECT_EQ(ReadFile(m_pidFile), std::to_string(service) + "\n");

    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_EQ(m_procs.WaitExit(service), 0);
    EXPECT_TRUE(LoggedDone(service)) << ReadFile(m_dir / "out.txt");
    EXPECT_TRUE(WaitUntilGone(m_pidFile)) << "the PID file outlived the service";
}

INSTANTIATE_TEST_SUITE_P(Modes, BrokenPipeTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// --- A plugin that hangs the exit ----------------------------------------

// Its library destructor never returns, and plugin libraries stay mapped to
// the end: the service still ends, with the status of an orderly stop.
using HangingExitTest = ModeTest;

TEST_P(HangingExitTest, TheServiceEndsAnywayWithItsStatus) {
    if (!GetParam().foreground) SKIP_DAEMON_UNDER_EMULATION();
    const std::string plugin = m_dir / "bin/plugins/hang_at_exit.so";
    std::filesystem::copy_file(VRV_HANG_AT_EXIT_PLUGIN, plugin);
    const pid_t service = StartInMode();
    ASSERT_NE(service, 0);
    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_EQ(m_procs.WaitExit(service, 60s), 0) << ReadFile(m_dir / "out.txt");
    // The destructor did run, and block.
    EXPECT_EQ(ReadFile(plugin + ".out"), "destructor\n");
    EXPECT_TRUE(LoggedDone(service)) << ReadFile(m_dir / "out.txt");
    EXPECT_FALSE(FileExists(m_pidFile));
}

INSTANTIATE_TEST_SUITE_P(Modes, HangingExitTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// --- More than 1,024 inherited descriptors -------------------------------

constexpr int kInherited = 1100;

class ManyDescriptorsTest : public ServiceTest, public ::testing::WithParamInterface<Mode> {
  protected:
    pid_t StartWithInherited(std::vector<std::string> args) {
        std::ofstream(m_marker) << "inherited\n";
        Launch launch{m_exe, {m_exe}, m_dir.path(), std::nullopt, m_dir / "out.txt"};
        launch.argv.insert(launch.argv.end(), args.begin(), args.end());
        return m_procs.Start(launch, {kInherited, m_marker});
    }
    std::string m_marker = m_dir / "inherited.txt";
};

TEST_P(ManyDescriptorsTest, SigtermIsSeenAndTheServiceStopsCleanly) {
    if (!GetParam().foreground) SKIP_DAEMON_UNDER_EMULATION();
    pid_t service = 0;
    if (GetParam().foreground) {
        service = StartWithInherited({"-f", "-p", m_pidFile});
        ASSERT_TRUE(WaitForText(m_dir / "out.txt", "Successfully started")) << ReadFile(m_dir / "out.txt");
        // Whoever runs it in the foreground keeps what it handed down.
        EXPECT_EQ(DescriptorsOn(service, m_marker), kInherited);
    } else {
        const pid_t launcher = StartWithInherited({"-p", m_pidFile});
        ASSERT_EQ(m_procs.WaitExit(launcher), 0) << ReadFile(m_dir / "out.txt");
        const auto started = Logged("Successfully started");
        ASSERT_TRUE(started);
        service = started->pid;
        m_procs.Adopt(service);
        EXPECT_EQ(DescriptorsOn(service, m_marker), 0) << "the daemon kept the caller's descriptors";
    }
    ASSERT_EQ(WaitForPidFile(m_pidFile), service);

    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_EQ(m_procs.WaitExit(service), 0) << ReadFile(m_dir / "out.txt");
    if (GetParam().foreground) {
        const std::string out = ReadFile(m_dir / "out.txt");
        EXPECT_NE(out.find("Received signal 15, Exiting..."), std::string::npos) << out;
        EXPECT_NE(out.find("Done"), std::string::npos) << out;
    } else {
        EXPECT_TRUE(Logged("Received signal 15, Exiting...", service));
        EXPECT_TRUE(Logged("Done", service));
    }
    EXPECT_TRUE(WaitUntilGone(m_pidFile));
}

INSTANTIATE_TEST_SUITE_P(Modes, ManyDescriptorsTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Standard descriptors closed -----------------------------------------

// Some init systems and careless callers start the service with standard
// input, output and error closed. Before, the pipes the service opened took
// their numbers: in the foreground every log line went into the wake pipe,
// and the daemon library put /dev/null over its own status pipe.
class ClosedStandardTest : public ServiceTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(ClosedStandardTest, DevNullTakesTheirPlaceAndTheServiceRunsAndStops) {
    if (!GetParam().foreground) SKIP_DAEMON_UNDER_EMULATION();
    const std::string calls = m_dir / "calls.log";
    kit::installRecorder(m_dir / "bin/plugins", "k.so", {.id = 0x10, .log = calls});
    Launch launch{m_exe, {m_exe, "-p", m_pidFile}, m_dir.path(), std::nullopt, ""};
    launch.closedStandard = true;
    if (GetParam().foreground) launch.argv.push_back("-f");
    const pid_t started = m_procs.Start(launch);
    pid_t service = started;
    if (!GetParam().foreground) {
        ASSERT_EQ(m_procs.WaitExit(started), 0) << "the launcher got no status";
        const auto logged = Logged("Successfully started");
        ASSERT_TRUE(logged);
        service = logged->pid;
        m_procs.Adopt(service);
    }
    // Open comes after the signals are registered.
    ASSERT_TRUE(kit::waitUntilLogged(calls, kit::hasEntries("Open")));
    for (int fd = 0; fd <= 2; ++fd) {
        std::error_code error;
        const std::string path = "/proc/" + std::to_string(service) + "/fd/" + std::to_string(fd);
        EXPECT_EQ(fs::read_symlink(path, error).string(), "/dev/null") << fd;
    }
    ASSERT_EQ(kill(service, SIGTERM), 0);
    EXPECT_EQ(m_procs.WaitExit(service), 0);
    EXPECT_TRUE(WaitUntilGone(m_pidFile));
    EXPECT_TRUE(kit::waitUntilLogged(calls, kit::hasEntries("Unload")));
}

INSTANTIATE_TEST_SUITE_P(Modes, ClosedStandardTest, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.name); });

// --- PID files left behind ------------------------------------------------

// The PID of a process that has ended, reaped or left a zombie (a crashed
// service whose parent has not yet reaped it).
pid_t EndedPid(bool reaped) {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    if (reaped) {
        waitpid(child, nullptr, 0);
    } else {
        // Ended once its /proc entry shows it a zombie.
        while (ReadFile("/proc/" + std::to_string(child) + "/stat").find(") Z ") == std::string::npos)
            usleep(1000);
    }
    return child;
}

struct LeftPidFile {
    const char* name;
    // The file's text; "@ended" is the PID of an ended process, "@zombie"
    // one not yet reaped, "@other" a running process that is not the service
    // (the test itself).
    const char* content;
    // The warning's text up to the PID, or "" when the daemon library's own
    // message is all there is.
    const char* warning;
};

const LeftPidFile kLeftPidFiles[] = {
    {"EndedProcess", "@ended", "Removed the PID file @path of an instance that has ended (PID @pid)."},
    {"EndedNotReaped", "@zombie", "Removed the PID file @path of an instance that has ended (PID @pid)."},
    {"PidNowRunsAnotherProgram", "@other",
     "Removed the PID file @path of an instance that has ended (PID @pid now runs another program)."},
    {"Garbage", "not a number\n", ""},
};

std::ostream& operator<<(std::ostream& os, const LeftPidFile& c) { return os << c.name; }

std::string Replace(std::string text, const std::string& what, const std::string& with) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
    return text;
}

class LeftPidFileTest : public ServiceTest, public ::testing::WithParamInterface<LeftPidFile> {};

TEST_P(LeftPidFileTest, IsRemovedAndTheStartGoesOn) {
    SKIP_DAEMON_UNDER_EMULATION();
    const std::string content = GetParam().content;
    pid_t named = 0;
    if (content == "@ended" || content == "@zombie") named = EndedPid(content == "@ended");
    if (content == "@other") named = getpid();
    std::ofstream(m_pidFile) << (named ? std::to_string(named) + "\n" : content);

    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    ASSERT_EQ(WaitForPidFile(m_pidFile), daemon);
    const std::string warning = GetParam().warning;
    if (!warning.empty()) {
        const std::string text = Replace(Replace(warning, "@path", m_pidFile), "@pid", std::to_string(named));
        const auto logged = Logged(text, daemon);
        ASSERT_TRUE(logged) << "no warning: " << text;
        EXPECT_EQ(logged->priority, LOG_WARNING);
    }
    // Whatever the daemon library logs carries the service's identity, and
    // so does everything after it.
    for (const SyslogEntry& e : m_sink->EntriesFrom(daemon)) EXPECT_EQ(e.ident, "vurevevuvo") << e.raw;
    EXPECT_TRUE(kit::running(daemon));
    if (content == "@other") {
        EXPECT_TRUE(kit::running(named)) << "the PID's process was signalled";
    }

    StopWith(daemon, SIGTERM);
    EXPECT_TRUE(WaitUntilGone(m_pidFile));
    for (const SyslogEntry& e : m_sink->EntriesFrom(daemon)) EXPECT_EQ(e.ident, "vurevevuvo") << e.raw;
    if (content == "@zombie") waitpid(named, nullptr, 0);
}

INSTANTIATE_TEST_SUITE_P(PidFile, LeftPidFileTest, ::testing::ValuesIn(kLeftPidFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ServiceTest, SecondInstanceRefusesToStartWhileTheFirstRuns) {
    SKIP_DAEMON_UNDER_EMULATION();
    // A plugin that shows every Load in a file of the test's choosing.
    const std::string plugins = m_dir / "bin/plugins";
    const std::string firstRecords = m_dir / "first.log", secondRecords = m_dir / "second.log";
    kit::installRecorder(plugins, "watch.so", {.id = 7, .log = firstRecords});

    const pid_t first = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(first, 0);
    ASSERT_EQ(WaitForPidFile(m_pidFile), first);
    kit::writeRecorderSettings(plugins, "watch.so", {.id = 7, .log = secondRecords});

    for (const Mode& mode : kModes) {
        SCOPED_TRACE(mode.name);
        const std::string output = std::string(mode.name) + ".txt";
        const pid_t launcher =
            mode.foreground ? Run({"-f", "-p", m_pidFile}, output) : Run({"-p", m_pidFile}, output);
        ASSERT_EQ(m_procs.WaitExit(launcher), 1) << ReadFile(m_dir / output);
        const std::string refusal = "Another instance of the service is running (PID " +
                                    std::to_string(first) + ", PID file " + m_pidFile + "); not starting.";
        if (mode.foreground) {
            EXPECT_NE(ReadFile(m_dir / output).find(refusal), std::string::npos) << ReadFile(m_dir / output);
        } else {
            EXPECT_NE(ReadFile(m_dir / output).find("Daemon returned 1"), std::string::npos)
                << ReadFile(m_dir / output);
            const auto logged =
                m_sink->WaitFor([&](const SyslogEntry& e) { return e.pid != first && e.text == refusal; });
            ASSERT_TRUE(logged) << "no error naming the running instance";
            EXPECT_EQ(logged->priority, LOG_ERR);
            m_procs.Adopt(logged->pid);
            EXPECT_EQ(m_procs.WaitExit(logged->pid), 0);
            ASSERT_TRUE(m_sink->Drain());
            for (const SyslogEntry& e : m_sink->EntriesFrom(logged->pid))
                EXPECT_NE(e.text, "Successfully started");
        }
    }
    // Neither started a core: the plugin was never loaded again.
    EXPECT_FALSE(FileExists(secondRecords)) << ReadFile(secondRecords);
    EXPECT_EQ(ReadFile(m_pidFile), std::to_string(first) + "\n") << "the first instance lost its PID file";
    EXPECT_TRUE(kit::running(first));
    StopWith(first, SIGTERM);
    EXPECT_TRUE(WaitUntilGone(m_pidFile));
}

}  // namespace
