// SPDX-License-Identifier: MIT
// Faults met in the field, reproduced with the real daemon: copies of a
// plugin whose threads run on after they were refused or unloaded, files in
// plugins/ that are no regular files, and a plugins path that is no
// directory.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugin_sandbox.h"
#include "recorder_log.h"
#include "service_test.h"

namespace {

namespace fs = std::filesystem;

class FieldDaemon : public ServiceTest {
  protected:
    std::string plugins() const { return m_dir / "bin/plugins"; }
    std::string callLog() const { return m_dir / "calls.log"; }

    // Copies a build of the lingering plugin into plugins/ as `name`.
    std::string addLingering(const std::string& name, bool noLoad = false) {
        const std::string path = plugins() + "/" + name;
        fs::copy_file(kit::builtPlugin(noLoad ? "lingering_no_load.so" : "lingering.so"), path);
        return path;
    }
    // The copy's thread has sent its first 50 events.
    static bool waitUntilAlive(const std::string& path) { return WaitForFile(path + ".alive"); }
    static bool WaitForFile(const std::string& path) {
        for (int i = 0; i < 400; ++i) {
            if (FileExists(path)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // One run through the launcher, for runs after the first: the daemon's
    // PID from its PID file, once it has said that it started.
    pid_t StartAgain() {
        const pid_t launcher = Run({"-p", m_pidFile});
        EXPECT_EQ(m_procs.WaitExit(launcher), 0) << ReadFile(m_dir / "out.txt");
        const auto pid = WaitForPidFile(m_pidFile);
        if (!pid) return 0;
        m_procs.Adopt(*pid);
        EXPECT_TRUE(Logged("Successfully started", *pid));
        return *pid;
    }
};

TEST_F(FieldDaemon, RefusedCopiesWhoseThreadsRunOnLeaveTheServiceRunning) {
    // Two copies of one plugin side by side after an update, and copies that
    // are refused for their Load's answer or for having none.
    std::vector<std::string> copies;
    for (const char* name : {"first.so", "second.so", "error.so", "core.so"})
        copies.push_back(addLingering(name));
    copies.push_back(addLingering("noload.so", true));

    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    // Each copy's thread ran on well after the load pass refused it.
    for (const std::string& path : copies) EXPECT_TRUE(waitUntilAlive(path)) << path;
    ASSERT_TRUE(kit::running(daemon));
    EXPECT_TRUE(Logged("plugin error.so load returned 0 error 1; refused", daemon));
    EXPECT_TRUE(Logged("plugin core.so answered Load with the service's own ID 0x80000000; refused", daemon));
    EXPECT_TRUE(
        Logged("plugin noload.so has no Load entry point (usually built with hidden visibility and "
               "without PE_EXPORT, or in C++ without extern \"C\"); refused",
               daemon));
    const auto duplicate = m_sink->WaitFor([&](const SyslogEntry& e) {
        return e.pid == daemon && e.text.find(" ID 0x00004100 already loaded") != std::string::npos;
    });
    EXPECT_TRUE(duplicate);
    StopWith(daemon, SIGTERM);
}

TEST_F(FieldDaemon, ThreadLeftRunningAfterUnloadNeverCrashesTheExit) {
    const std::string linger = addLingering("linger.so");
    kit::installRecorder(plugins(), "k.so", {.id = 0x10, .log = callLog()});
    for (int run = 0; run < 10; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        fs::remove(linger + ".alive");
        const pid_t daemon = run == 0 ? StartDaemon({"-p", m_pidFile}) : StartAgain();
        ASSERT_NE(daemon, 0);
        ASSERT_TRUE(waitUntilAlive(linger));
        ASSERT_EQ(kill(daemon, SIGTERM), 0);
        EXPECT_EQ(m_procs.WaitExit(daemon), 0) << "the exit crashed";
        EXPECT_TRUE(Logged("Done", daemon));
        ASSERT_TRUE(WaitUntilGone(m_pidFile));
    }
    // Unload is still called, once per run.
    EXPECT_EQ(kit::countEntries(kit::readLog(callLog()), "Unload", "k.so"), 10u);
}

TEST_F(FieldDaemon, FilesThatAreNoRegularFilesAreSkippedWithAWarning) {
    ASSERT_EQ(mkfifo((plugins() + "/fifo.so").c_str(), 0644), 0);
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = plugins() + "/socket.so";
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::strcpy(address.sun_path, socketPath.c_str());
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    close(sock);
    fs::create_symlink("/dev/null", plugins() + "/device.so");
    fs::create_symlink("fifo.so", plugins() + "/link.so");
    fs::create_directory(plugins() + "/directory.so");
    kit::installRecorder(plugins(), "good.so", {.id = 0x10, .log = callLog()});

    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    struct Case {
        const char* name;
        const char* kind;
    };
    for (const Case& c : {Case{"fifo.so", "a FIFO"}, Case{"socket.so", "a socket"},
                          Case{"device.so", "a character device"}, Case{"link.so", "a FIFO"}}) {
        const auto warning = Logged(
            std::string("plugin ") + c.name + " is " + c.kind + ", not a regular file; skipped", daemon);
        ASSERT_TRUE(warning) << c.name;
        EXPECT_EQ(warning->priority, LOG_WARNING) << c.name;
    }
    StopWith(daemon, SIGTERM);
    const auto calls = kit::readLog(callLog());
    EXPECT_EQ(kit::countEntries(calls, "Load", "good.so"), 1u);
    EXPECT_EQ(kit::countEntries(calls, "Unload", "good.so"), 1u);
}

TEST_F(FieldDaemon, PluginsPathThatIsNoDirectoryIsAnErrorAndTheServiceRuns) {
    fs::remove_all(plugins());
    std::ofstream(plugins()) << "not a directory\n";
    const pid_t daemon = StartDaemon({"-p", m_pidFile});
    ASSERT_NE(daemon, 0);
    const auto error = m_sink->WaitFor([&](const SyslogEntry& e) {
        const std::string tail = "/plugins cannot be read: Not a directory";
        return e.pid == daemon && e.text.rfind("plugins directory ", 0) == 0 && e.text.size() > tail.size() &&
               e.text.compare(e.text.size() - tail.size(), tail.size(), tail) == 0;
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->priority, LOG_ERR);
    StopWith(daemon, SIGTERM);
}

}  // namespace
