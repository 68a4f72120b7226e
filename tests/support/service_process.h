/* SPDX-License-Identifier: MIT */
// Runs the real service executable from a scratch directory of its own and
// keeps track of every process it leaves, so a failing test leaves none.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kit.h"
#include "temp_install.h"

using namespace std::chrono_literals;

// A temporary directory, removed with everything in it at destruction.
using ScratchDir = kit::TempDir;

// Copies the built executable to `dir`/vurevevuvo beside an empty plugins/
// directory, and returns its path.
std::string InstallService(const std::string& dir);

struct Launch {
    std::string file;               // what is executed
    std::vector<std::string> argv;  // argv[0] included
    std::string cwd;
    std::optional<std::string> path;  // PATH for the process; inherited when unset
    std::string output;               // stdout and stderr go to this file
    // Variables set for the process, besides those it inherits.
    std::vector<std::pair<std::string, std::string>> environment = {};
    // Instead of `output`: standard input, output and error closed, as some init
    // systems and careless callers leave them.
    bool closedStandard = false;
};

// Open descriptors that a started process inherits besides its standard
// ones: `count` of them, all on `file`, numbered from 3 up. The process's
// descriptor limit is raised for them.
struct InheritedDescriptors {
    int count = 0;
    std::string file;
};

class ServiceProcesses {
  public:
    // Makes this process adopt the daemons its children leave behind, so
    // their exit statuses can be read.
    ServiceProcesses();
    // Kills and reaps every process still known.
    ~ServiceProcesses();

    // The process sees of /tmp only the temporary directories of this one
    // (kit::PrivateTmp).
    pid_t Start(const Launch& launch, const InheritedDescriptors& inherited = {});
    // The process's exit status (128 + signal when killed), or nothing when
    // it has not ended within `timeout`.
    std::optional<int> WaitExit(pid_t pid, std::chrono::milliseconds timeout = 20s);
    // Remembers a process found another way (a daemon) for clean-up.
    void Adopt(pid_t pid);
    // Child processes not yet reaped.
    std::vector<pid_t> Unreaped();

  private:
    std::vector<pid_t> m_known;
    // The private /tmp of each start, kept until what runs in it has ended,
    // so that taking it down is no part of a process's end.
    kit::KeptNamespaces m_namespaces;
};

std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// The PID in the file, once it holds one; nothing after `timeout`.
std::optional<pid_t> WaitForPidFile(const std::string& path, std::chrono::milliseconds timeout = 20s);
bool WaitUntilGone(const std::string& path, std::chrono::milliseconds timeout = 20s);
// True once the file holds `text`. A service in the foreground writes its
// PID file before it registers its signals: wait for "Successfully started"
// before signalling it.
bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout = 20s);
// The working directory and the file-mode creation mask of a running process.
std::string WorkingDirectoryOf(pid_t pid);
std::string UmaskOf(pid_t pid);
// How many descriptors of a running process are open on `file`.
int DescriptorsOn(pid_t pid, const std::string& file);
// Canonical form of a directory, for comparing with the above.
std::string Canonical(const std::string& path);
