// SPDX-License-Identifier: MIT
#include "inherited_descriptors.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <vector>

namespace {

std::vector<int> g_inherited;

// Without /proc, every number up to the limit is tried; bounded so that an
// unlimited limit costs no more than this.
constexpr long kProbeLimit = 65536;

void ProbeAll() {
    struct rlimit limit {};
    long last = kProbeLimit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
        static_cast<long>(limit.rlim_cur) < last)
        last = static_cast<long>(limit.rlim_cur);
    for (int fd = 3; fd < last; ++fd)
        if (fcntl(fd, F_GETFD) >= 0) g_inherited.push_back(fd);
}

}  // namespace

void OpenClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number: this one, since those below it are open.
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

void RememberInheritedDescriptors() {
    g_inherited.clear();
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) {
        ProbeAll();
        return;
    }
    const int own = dirfd(dir);
    while (const dirent* entry = readdir(dir)) {
        char* end = nullptr;
        const long fd = strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        if (fd > 2 && fd != own) g_inherited.push_back(static_cast<int>(fd));
    }
    closedir(dir);
}

int CloseInheritedDescriptors() {
    int closed = 0;
    for (int fd : g_inherited)
        if (close(fd) == 0) ++closed;
    g_inherited.clear();
    return closed;
}
