#include "isolated.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace bench {

namespace {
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

std::optional<std::vector<double>> inChild(const std::function<std::vector<double>()>& measure) {
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            close(null);
        }
        const std::vector<double> figures = measure();
        const uint64_t count = figures.size();
        const bool ok = writeAll(fds[1], &count, sizeof count) &&
                        writeAll(fds[1], figures.data(), figures.size() * sizeof(double));
        _exit(ok ? 0 : 1);
    }
    close(fds[1]);
    std::vector<char> bytes;
    char chunk[4096];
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
    if (bytes.size() != sizeof count + count * sizeof(double)) return std::nullopt;
    std::vector<double> figures(count);
    std::memcpy(figures.data(), bytes.data() + sizeof count, count * sizeof(double));
    return figures;
}

}  // namespace bench
