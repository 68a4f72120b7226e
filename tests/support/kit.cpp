// SPDX-License-Identifier: MIT
#include "kit.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace kit {

// ---- files -----------------------------------------------------------------

std::string ExeDir::makeDir(const std::string& name) {
    std::string target = pluginsDir() + "/" + name;
    fs::create_directories(target);
    return target;
}

static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string ExeDir::installBad(const std::string& name, BadFile kind) {
    switch (kind) {
        case BadFile::Empty:
            return writeFile(name, "");
        case BadFile::Truncated:
            // The ELF header and a few bytes of the program headers: the
            // loader can tell that the file is cut short without mapping it.
            return writeFile(name, readAll(VRVKIT_REAL_PLUGIN).substr(0, 120));
        case BadFile::Text:
            return writeFile(name, "this is not a shared object\n");
        case BadFile::MissingLibrary:
            return addPluginFile(VRVKIT_NEEDS_MISSING, name);
        case BadFile::NoLoad:
            return addPluginFile(VRVKIT_PLUGIN_NOLOAD, name);
        case BadFile::MangledLoad:
            return addPluginFile(VRVKIT_PLUGIN_MANGLED, name);
    }
    return {};
}

std::vector<std::string> ExeDir::listingOrder() const {
    std::vector<std::string> names;
    DIR* d = opendir(pluginsDir().c_str());
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
    return names;
}

// ---- process ---------------------------------------------------------------

bool isMapped(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        if (line.find(path) != std::string::npos) return true;
    return false;
}

long currentTid() { return static_cast<long>(syscall(SYS_gettid)); }

char stateIn(const std::string& statPath) {
    std::ifstream file(statPath);
    std::string stat;
    if (!std::getline(file, stat)) return 0;
    // "PID (NAME) STATE ...": the name may hold anything but ends at the
    // last ')'.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

bool running(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    const char state = stateIn("/proc/" + std::to_string(pid) + "/stat");
    return state != 0 && state != 'Z' && state != 'X';
}

std::string threadsOf(pid_t pid) {
    std::string out;
    const std::filesystem::path task = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(task, ec)) {
        const auto line = [&](const char* file) {
            std::ifstream in(entry.path() / file);
            std::string text;
            std::getline(in, text);
            return text;
        };
        // The system call it is in, by number ("running" when it runs or
        // waits for a CPU, empty when it may not be read), and the
        // scheduler's account: nanoseconds on a CPU, nanoseconds waited
        // for one, times run. A thread that stays runnable while its time
        // on a CPU does not grow is not given one.
        const std::string call = line("syscall");
        out += "  " + entry.path().filename().string() + " " + line("comm") + " " +
               stateIn((entry.path() / "stat").string()) + " " + line("wchan") + " " +
               call.substr(0, call.find(' ')) + " [" + line("schedstat") + "]\n";
    }
    return out;
}

bool waitUntilAsleep(long tid, std::chrono::milliseconds timeout) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/stat";
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    do {
        const char state = stateIn(path);
        if (state == 0) return false;
        if (state == 'S' || state == 'D') return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

std::set<long> threadIds() {
    std::set<long> ids;
    std::error_code ignored;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc/self/task", ignored))
        ids.insert(std::atol(entry.path().filename().c_str()));
    return ids;
}

// ---- a file that holds its readers -----------------------------------------

HeldFile::HeldFile(const std::string& path) {
    // The kernel breaks a lease by itself after this many seconds: a hold
    // shorter than a test's wait would let the reader go on its own.
    const long breakSeconds = std::atol(readAll("/proc/sys/fs/lease-break-time").c_str());
    if (breakSeconds < 30) {
        m_why = "the kernel breaks a lease after " + std::to_string(breakSeconds) + " s";
        return;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 || ::fcntl(fd, F_SETLEASE, F_WRLCK) != 0) {
        m_why = "no write lease on " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return;
    }
    // No owner: the break is noticed through F_GETLEASE, and no SIGIO (which
    // would end the test) is sent.
    ::fcntl(fd, F_SETOWN, 0);
    m_fd = fd;
}

HeldFile::~HeldFile() {
    release();
    if (m_fd >= 0) ::close(m_fd);
}

bool HeldFile::opening() const {
    // A reader's open turns the write lease into a read lease to come.
    return m_fd >= 0 && ::fcntl(m_fd, F_GETLEASE) != F_WRLCK;
}

void HeldFile::release() {
    if (m_fd >= 0) ::fcntl(m_fd, F_SETLEASE, F_UNLCK);
}

}  // namespace kit
