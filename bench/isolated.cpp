// SPDX-License-Identifier: MIT
#include "isolated.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace bench {

namespace {
// Runs one named measurement in a fresh copy of the running binary and brings its figures back
// through a pipe. inChild() forks and execs with this switch, the name, the argument and the
// pipe's write descriptor as text. In the new process runChildIfAsked() recognises them, calls the
// registered function and writes a 64-bit count followed by that many doubles. Exec discards the
// parent's memory, so the name must be registered again in the child before the lookup.
constexpr const char* kChildSwitch = "--vrv-bench-child";

// The map is built on first use, so registrations during static initialisation of other source
// files find it ready.
std::map<std::string, ChildMeasure>& registry() {
    static std::map<std::string, ChildMeasure> measures;
    return measures;
}

bool writeAll(int fd, const void* data, size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}
}  // namespace

bool registerChild(const char* name, ChildMeasure measure) {
    registry()[name] = measure;
    return true;
}

std::optional<std::vector<double>> inChild(const char* name, long arg) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    // Everything exec needs is made before the fork.
    const std::string argText = std::to_string(arg);
    const std::string fdText = std::to_string(fds[1]);
    char* const argv[] = {const_cast<char*>("vrv_bench"),    const_cast<char*>(kChildSwitch),
                          const_cast<char*>(name),           const_cast<char*>(argText.c_str()),
                          const_cast<char*>(fdText.c_str()), nullptr};
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        // Both pipe ends are close-on-exec; clearing the flag on the write end alone lets it
        // survive the exec.
        fcntl(fds[1], F_SETFD, 0);
        execv("/proc/self/exe", argv);
        // Reached only when exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the parent, and 127 makes the parent return no figures.
        _exit(127);
    }
    if (null >= 0) close(null);
    // While the parent held this end open, the read loop would never see end of file.
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        return std::nullopt;
    }
    std::vector<char> bytes;
    char chunk[4096];
    // Read to the end before waiting: a child with more output than the pipe holds blocks in write
    // and could not exit.
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || bytes.size() < sizeof(uint64_t))
        return std::nullopt;
    uint64_t count = 0;
    std::memcpy(&count, bytes.data(), sizeof count);
    // The length must match exactly: a count of 2 needs 8 + 2 * 8 = 24 bytes.
    if (bytes.size() != sizeof count + count * sizeof(double)) return std::nullopt;
    std::vector<double> figures(count);
    std::memcpy(figures.data(), bytes.data() + sizeof count, count * sizeof(double));
    return figures;
}

int runChildIfAsked(int argc, char** argv) {
    if (argc != 5 || std::strcmp(argv[1], kChildSwitch) != 0) return -1;
    const auto found = registry().find(argv[2]);
    if (found == registry().end()) return 2;
    const long arg = std::strtol(argv[3], nullptr, 10);
    const int fd = static_cast<int>(std::strtol(argv[4], nullptr, 10));
    const std::vector<double> figures = found->second(arg);
    const uint64_t count = figures.size();
    const bool ok =
        writeAll(fd, &count, sizeof count) && writeAll(fd, figures.data(), figures.size() * sizeof(double));
    close(fd);
    return ok ? 0 : 1;
}

}  // namespace bench
