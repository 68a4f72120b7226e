// SPDX-License-Identifier: MIT
#include "daemon_harness.h"
#include "wait.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace kit {

// Gives the tests a daemon process of their own and a way to move its clock. The environment built
// here goes to start(), which forks a launcher, waits for it to exit and then finds the daemon
// through its PID file. From then on the stored PID marks a daemon to be stopped. Commands reach a
// plugin through a renamed file, and their outcomes come back through that plugin's log.
std::vector<std::pair<std::string, std::string>> steppedClock(const std::string& library,
                                                              const std::string& offsetFile) {
    return {{"LD_PRELOAD", library},
            {"FAKETIME_TIMESTAMP_FILE", offsetFile},
            {"FAKETIME_CACHE_DURATION", "1"},
            {"FAKETIME_DONT_FAKE_MONOTONIC", "1"}};
}

std::vector<std::pair<std::string, std::string>> steppedTime(const std::string& library,
                                                             const std::string& offsetFile) {
    return {
        {"LD_PRELOAD", library}, {"FAKETIME_TIMESTAMP_FILE", offsetFile}, {"FAKETIME_CACHE_DURATION", "1"}};
}

void stepClock(const std::string& offsetFile, const std::string& offset) {
    // The partial file lies beside the target, so the rename stays within one filesystem and
    // replaces the old offset in one step.
    const std::string part = offsetFile + ".part";
    writeFile(part, offset + "\n");
    std::filesystem::rename(part, offsetFile);
}

DaemonHarness::DaemonHarness() {
    m_install.installExecutable(VRV_DAEMON);
    // The daemon that the launcher leaves is adopted by this process, which
    // reaps it once it ends.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
}

// Stopping comes before the members are destroyed, so the install directory outlives the daemon.
DaemonHarness::~DaemonHarness() { stop(); }

void DaemonHarness::addPlugin(const char* so, const std::string& name) {
    m_install.addPluginFile(so, name + ".so");
}

bool DaemonHarness::start(const std::vector<std::pair<std::string, std::string>>& environment) {
    const std::string exe = m_install.exePath();
    const std::string pidFile = m_install.file("vurevevuvo.pid");
    PrivateTmp tmp;
    const pid_t launcher = fork();
    if (launcher < 0) return false;
    if (launcher == 0) {
        tmp.enter();
        // Set after the fork, so the variables reach the launcher and what it starts but not the
        // test process.
        for (const auto& [name, value] : environment) setenv(name.c_str(), value.c_str(), 1);
#ifdef VRV_TEST_EMULATOR
        // A cross build's service is a target program: it runs through the
        // emulator, which this emulated test cannot bypass.
        execl(VRV_TEST_EMULATOR, VRV_TEST_EMULATOR, exe.c_str(), "-p", pidFile.c_str(),
              static_cast<char*>(nullptr));
#else
        execl(exe.c_str(), exe.c_str(), "-p", pidFile.c_str(), static_cast<char*>(nullptr));
#endif
        // Reached only when exec failed: 127 makes the parent's status check fail, and _exit skips
        // the exit handlers and stdio buffers copied from the test.
        _exit(127);
    }
    // Done before waitpid: until the launcher is reaped, its PID cannot pass to another process.
    m_namespace.add(tmp.keepNamespace(launcher));
    int status = 0;
    if (waitpid(launcher, &status, 0) != launcher || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return false;
    return vrv::pollUntil(vrv::deadlineIn(std::chrono::seconds(20)), 10, [&] {
        // A missing or empty PID file reads as 0, which running() rejects, so polling goes on.
        const pid_t pid = static_cast<pid_t>(std::atol(readFile(pidFile).c_str()));
        if (running(pid)) m_pid = pid;
        return running(pid);
    });
}

bool DaemonHarness::stop() {
    if (m_pid == 0) return true;
    kill(m_pid, SIGTERM);
    if (!vrv::pollUntil(vrv::deadlineIn(std::chrono::seconds(30)), 10, [&] {
            // Reaps the daemon if this process has adopted it; otherwise the call fails and
            // running() alone decides.
            waitpid(m_pid, nullptr, WNOHANG);
            return !running(m_pid);
        })) {
        // Printed before SIGKILL, while the threads can still be listed.
        std::fprintf(stderr, "The daemon %d did not end within 30 s of SIGTERM; its threads:\n%s",
                     static_cast<int>(m_pid), threadsOf(m_pid).c_str());
        kill(m_pid, SIGKILL);
        waitpid(m_pid, nullptr, 0);
        m_pid = 0;
        m_namespace.releaseAll();
        return false;
    }
    m_pid = 0;
    m_namespace.releaseAll();
    return true;
}

std::string DaemonHarness::command(const std::string& name, const std::string& command) {
    // Counted before the command is published, or a quick answer would be taken for an old one.
    const std::size_t before = [&] {
        std::size_t n = 0;
        for (const Call& e : readLog(logOf(name))) n += e.entry == "Command" ? 1 : 0;
        return n;
    }();
    // Written whole and renamed, so that the plugin never reads half of it.
    const std::string file = m_install.pluginPath(name + ".cmd");
    writeFile(file + ".part" + std::to_string(++m_commands), command + "\n");
    std::filesystem::rename(file + ".part" + std::to_string(m_commands), file);
    std::string outcome;
    waitForLog(logOf(name), [&](const std::vector<Call>& log) {
        std::size_t n = 0;
        for (const Call& e : log) {
            // With two earlier entries, the third is this command's outcome.
            if (e.entry == "Command" && ++n > before) {
                outcome = e.bytes;
                return true;
            }
        }
        return false;
    });
    return outcome;
}

}  // namespace kit
