/* SPDX-License-Identifier: MIT */
// The real daemon, copied with its plugins into a directory of its own,
// started the way an init script starts it and stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "kit.h"
#include "recorder_log.h"
#include "temp_install.h"

namespace kit {

// The environment that gives the daemon a wall clock of its own, ahead of
// the real one by the offset written in `offsetFile` ("+30"), through the
// libfaketime at `library`; its timed waits keep the real monotonic clock.
// The file is read again once a second, not at every look: libfaketime's
// reading of it is not safe in several threads at once, and a timed wait
// whose deadline was converted from a half-read offset never ends (seen
// with eight threads waiting). A step is seen within a second.
std::vector<std::pair<std::string, std::string>> steppedClock(const std::string& library,
                                                              const std::string& offsetFile);
// The same for every clock of the daemon, the monotonic one too: a step
// is time that passed for it, as if it had waited that long.
std::vector<std::pair<std::string, std::string>> steppedTime(const std::string& library,
                                                             const std::string& offsetFile);

// Writes the offset (e.g. "+30") into `offsetFile` whole, by rename: the
// daemon's libfaketime must never see it empty or in part.
void stepClock(const std::string& offsetFile, const std::string& offset);

class DaemonHarness {
  public:
    DaemonHarness();
    ~DaemonHarness();
    DaemonHarness(const DaemonHarness&) = delete;
    DaemonHarness& operator=(const DaemonHarness&) = delete;

    void addPlugin(const char* so, const std::string& name);
    std::string logOf(const std::string& name) const { return m_install.pluginPath(name + ".log"); }
    std::string path(const std::string& file) const { return m_install.file(file); }

    // Starts the daemon with these extra environment variables; true when
    // the launcher reported a start and the PID file names a live process.
    bool start(const std::vector<std::pair<std::string, std::string>>& environment = {});
    // SIGTERM, then waits until the process is gone.
    bool stop();
    // The running daemon's PID (0 before a start).
    pid_t pid() const { return m_pid; }

    // Has the plugin `name` run the command and returns the outcome it
    // logged ("" when none came).
    std::string command(const std::string& name, const std::string& command);

  private:
    kit::TempInstall m_install;
    // The daemon's private /tmp, let go once it has ended.
    kit::KeptNamespaces m_namespace;
    pid_t m_pid = 0;
    int m_commands = 0;
};

}  // namespace kit
