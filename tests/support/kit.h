/* SPDX-License-Identifier: MIT */
// Test helpers around plugin files and processes: temporary executable
// directories with "bad" plugin files, and the look at a process and its
// threads (mapped files, states, the threads of a process that should have
// ended).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "temp_install.h"

namespace kit {

// The files that are no plugin the core can take, for a plugins directory.
enum class BadFile {
    Empty,           // an empty file
    Truncated,       // the first bytes of a real plugin (the recorder)
    Text,            // a text file
    MissingLibrary,  // a shared object that needs a library that is not there
    NoLoad,          // a shared object with every entry point but "Load"
    MangledLoad,     // a C++ shared object whose Load has its C++ name only
};

// A temporary install (temp_install.h) with bad files in its plugins
// directory.
class ExeDir : public TempInstall {
  public:
    // withPlugins false: no plugins directory.
    explicit ExeDir(bool withPlugins = true) : TempInstall(withPlugins) {}

    std::string installBad(const std::string& name, BadFile kind);
    // Any file or directory, relative to plugins/.
    std::string writeFile(const std::string& name, const std::string& content) {
        return writePluginFile(name, content);
    }
    std::string makeDir(const std::string& name);

    // The names in plugins/ in the order the directory yields them.
    std::vector<std::string> listingOrder() const;
};

// Whether a file with this path is mapped into this process.
bool isMapped(const std::string& path);

// The state letter of a process or thread ("R", "S", "Z"...) from its
// /proc stat file ("/proc/PID/stat", "/proc/self/task/TID/stat"); 0 when it
// cannot be read (gone).
char stateIn(const std::string& statPath);
// Whether the process runs: it exists and has not ended. An ended daemon
// stays a zombie until whoever adopted it reaps it, which may be late or
// never in a container whose first process reaps nothing.
bool running(pid_t pid);
// What each thread of a process is doing, a line each: its ID, name, state,
// the kernel function it waits in, the number of the system call it is in
// and the scheduler's account of it (time run, time waited for a CPU,
// times run). For the message of a test that
// found a process still running when it should have ended.
std::string threadsOf(pid_t pid);

// The calling thread's kernel thread ID, as records report it.
long currentTid();

// Waits until the thread of this process with this kernel ID sleeps (state
// S or D): blocked in a wait, not running nor ready to run. A test that
// asserts a call has not come back yet waits for the calling thread to be
// parked rather than for a time. False when it has not slept within
// `timeout` or has ended.
bool waitUntilAsleep(long tid, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The kernel IDs of this process's threads.
std::set<long> threadIds();

// A file whose opening does not return until the test lets it go, as a
// file on a disk or share that has hung holds whoever reads it: a write
// lease, which makes every open of the file wait for its release (the
// holder's own too), at most the kernel's lease-break-time (45 s unless set
// otherwise). Taking it needs the file to be the test's own and open nowhere
// else.
class HeldFile {
  public:
    explicit HeldFile(const std::string& path);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Whether the file is held; why not, for a skip.
    bool held() const { return m_fd >= 0; }
    const std::string& why() const { return m_why; }
    // True once someone's open of the file waits for the release.
    bool opening() const;
    // Lets the file go: the waiting open returns.
    void release();

  private:
    int m_fd = -1;
    std::string m_why;
};

}  // namespace kit
