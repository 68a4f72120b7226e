// SPDX-License-Identifier: MIT
#include "service_process.h"
#include "wait.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

// Starts the service as a child of the test, keeps the pids to be ended in m_known, and watches
// processes through their files and /proc. The test process makes itself the reaper of orphans, so
// a daemon that leaves its starter becomes its child, where Unreaped can find it and WaitExit can
// collect its status. The destructor kills and reaps whatever is left.
std::string InstallService(const std::string& dir) { return kit::installExecutable(VRV_SERVICE_EXE, dir); }

ServiceProcesses::ServiceProcesses() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

ServiceProcesses::~ServiceProcesses() {
    // Daemons that a test never learnt of were adopted by this process.
    for (pid_t pid : Unreaped()) Adopt(pid);
    // All known processes are signalled before the first blocking wait below, so that wait does
    // not depend on a service ending by itself.
    for (pid_t pid : m_known) {
        if (kill(pid, 0) == 0) kill(pid, SIGKILL);
    }
    for (pid_t pid : m_known) {
        if (pid > 0) waitpid(pid, nullptr, 0);
    }
    // Anything else adopted meanwhile.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    // Comes after the reaping, because the processes ran in these namespaces.
    m_namespaces.releaseAll();
}

// In a cross build the service is a target program that this (emulated)
// test cannot execute itself: it runs through the emulator, which is given
// the program's argv[0] separately so the service sees what it would see on
// the board. VRV_TEST_EMULATOR is the emulator's command, ';'-separated.
static std::vector<std::string> Command(const Launch& launch) {
    std::vector<std::string> command;
#ifdef VRV_TEST_EMULATOR
    const std::string emulator = VRV_TEST_EMULATOR;
    // Empty parts are skipped, so "a;;b" gives a and b. After the last ';' find returns npos, min
    // turns that into the size, and `from` then passes the end.
    for (size_t from = 0; from <= emulator.size();) {
        const size_t end = std::min(emulator.find(';', from), emulator.size());
        if (end > from) command.push_back(emulator.substr(from, end - from));
        from = end + 1;
    }
#endif
    if (command.empty()) return launch.argv;
    // With a one-word emulator and the arguments {svc, -d} the command becomes: emulator, -0, svc,
    // the program's file, -d.
    command.push_back("-0");
    command.push_back(launch.argv.empty() ? launch.file : launch.argv[0]);
    command.push_back(launch.file);
    if (!launch.argv.empty()) command.insert(command.end(), launch.argv.begin() + 1, launch.argv.end());
    return command;
}

pid_t ServiceProcesses::Start(const Launch& launch, const InheritedDescriptors& inherited) {
    const std::vector<std::string> command = Command(launch);
    // Only an emulated command is longer than the launch's own arguments, as 5 against 2 in that
    // example; then the emulator is the file to execute.
    const std::string& file = command.size() > launch.argv.size() ? command[0] : launch.file;
    std::vector<char*> argv;
    // These pointers refer to the strings in `command`, which must stay unchanged until execv.
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The file systems of earlier starts whose processes have all ended.
    std::vector<pid_t> processes = Unreaped();
    // A pid passed to Adopt need not be a direct child, so m_known can hold processes that
    // Unreaped does not list.
    processes.insert(processes.end(), m_known.begin(), m_known.end());
    m_namespaces.releaseUnused(processes);
    kit::PrivateTmp tmp;
    const pid_t pid = fork();
    if (pid == 0) {
        tmp.enter();
        if (launch.closedStandard) {
            // The lowest free numbers are given out first, so files opened later can take 0 to 2.
            for (int fd = 0; fd <= 2; ++fd) close(fd);
        } else if (const int out = open(launch.output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                   out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        // The exit code tells which step failed in the child: 125 the descriptors, 126 the
        // directory, 127 the exec.
        if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
        if (launch.path) setenv("PATH", launch.path->c_str(), 1);
        for (const auto& [name, value] : launch.environment) setenv(name.c_str(), value.c_str(), 1);
        if (inherited.count > 0) {
            struct rlimit limit {};
            getrlimit(RLIMIT_NOFILE, &limit);
            // Leaves 256 numbers for other descriptors: 1000 inherited ones need a soft limit of
            // 1256. Raising the hard limit as well takes privilege, without which the child exits
            // with 125.
            const rlim_t wanted = static_cast<rlim_t>(inherited.count) + 256;
            if (limit.rlim_cur < wanted) {
                limit.rlim_cur = wanted;
                if (limit.rlim_max < wanted) limit.rlim_max = wanted;
                if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
            }
            const int shared = open(inherited.file.c_str(), O_RDONLY);
            if (shared < 0) _exit(125);
            // Starts at 1 because `shared` is the first: a count of 5 makes 4 duplicates. F_DUPFD
            // picks numbers from 3 up, which leaves closed standard descriptors closed, and its
            // duplicates stay open across execv.
            for (int i = 1; i < inherited.count; ++i)
                if (fcntl(shared, F_DUPFD, 3) < 0) _exit(125);
        }
        execv(file.c_str(), argv.data());
        // Reached only when execv fails. _exit skips the exit handlers and stream buffers that the
        // child inherited from the test.
        _exit(127);
    }
    // A failed fork must not enter m_known, since kill takes the pid -1 to mean all processes it
    // may signal.
    if (pid > 0) {
        m_known.push_back(pid);
        m_namespaces.add(tmp.keepNamespace(pid));
    }
    return pid;
}

std::optional<int> ServiceProcesses::WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            // Once reaped, the number can be given to another process, which the destructor would
            // then kill.
            m_known.erase(std::remove(m_known.begin(), m_known.end(), pid), m_known.end());
            if (WIFEXITED(status)) return WEXITSTATUS(status);
            // Follows the shell's convention: death by SIGKILL, signal 9, gives 137.
            if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
            return -1;
        }
        // An empty result means either that the process still runs at the deadline or that it
        // cannot be waited for, for example because it is not a child.
        if (r < 0 || std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(10ms);
    }
}

void ServiceProcesses::Adopt(pid_t pid) {
    if (pid > 0 && std::find(m_known.begin(), m_known.end(), pid) == m_known.end()) m_known.push_back(pid);
}

std::vector<pid_t> ServiceProcesses::Unreaped() {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The program name stands in parentheses and may itself contain blanks or ')', so the last
        // one counts: "12 (a) b) S 1" leaves "S 1". A process that has gone meanwhile gives an
        // empty line and is skipped.
        const size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        // The state is not considered, so children that have ended but were not yet waited for are
        // listed too.
        if (ppid == getpid()) out.push_back(std::stoi(name));
    }
    return out;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool FileExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::optional<pid_t> WaitForPidFile(const std::string& path, std::chrono::milliseconds timeout) {
    std::optional<pid_t> pid;
    vrv::pollUntil(vrv::deadlineIn(timeout), 10, [&] {
        const std::string text = ReadFile(path);
        // The final newline shows that the number is complete; otherwise a half-written 1234 could
        // be taken as 12.
        if (!text.empty() && text.back() == '\n') pid = static_cast<pid_t>(std::stol(text));
        return pid.has_value();
    });
    return pid;
}

bool WaitForText(const std::string& path, const std::string& text, std::chrono::milliseconds timeout) {
    // A missing file reads as empty, so the wait also covers the time until it is created.
    return vrv::pollUntil(vrv::deadlineIn(timeout), 10,
                          [&] { return ReadFile(path).find(text) != std::string::npos; });
}

bool WaitUntilGone(const std::string& path, std::chrono::milliseconds timeout) {
    return vrv::pollUntil(vrv::deadlineIn(timeout), 10, [&] { return !FileExists(path); });
}

std::string WorkingDirectoryOf(pid_t pid) {
    std::error_code ec;
    // With the error code, a process that is gone gives an empty string instead of an exception.
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
}

// Returns the octal digits as the kernel prints them, such as 0022, or an empty string when there
// is no such line.
std::string UmaskOf(pid_t pid) {
    std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 6));
    return "";
}

int DescriptorsOn(pid_t pid, const std::string& file) {
    // The links under fd hold resolved paths, so a name that goes through a symbolic link would
    // not match unresolved.
    const std::string target = Canonical(file);
    int count = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        // A descriptor can be closed between the listing and this read; the error is then ignored.
        std::error_code gone;
        if (fs::read_symlink(entry.path(), gone).string() == target) ++count;
    }
    return count;
}

std::string Canonical(const std::string& path) {
    std::error_code ec;
    return fs::canonical(path, ec).string();
}
