// SPDX-License-Identifier: MIT
#include "systemd_notify.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#ifdef VRV_HAVE_LIBSYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

// Both values are set by InitSystemdNotify and only read afterwards. An empty socket name turns
// every send into a no-op and holds the watchdog period at 0.
std::string g_socket;
long long g_watchdogUs = 0;

}  // namespace

void InitSystemdNotify(pid_t launcher) {
    const char* socket = getenv("NOTIFY_SOCKET");
    g_socket = socket != nullptr ? socket : "";
    const char* usec = getenv("WATCHDOG_USEC");
    const char* pid = getenv("WATCHDOG_PID");
    const long long watchedPid = pid != nullptr ? atoll(pid) : 0;
    // A missing or non-numeric WATCHDOG_PID reads as 0 and is accepted. With WATCHDOG_PID=500, a
    // daemon running as 502 still takes the watchdog when launcher is 500.
    const bool ours = watchedPid == 0 || watchedPid == getpid() || watchedPid == launcher;
    g_watchdogUs = usec != nullptr && ours && !g_socket.empty() ? atoll(usec) : 0;
    if (g_watchdogUs < 0) g_watchdogUs = 0;
}

bool SystemdNotifying() { return !g_socket.empty(); }

long long SystemdWatchdogMicroseconds() { return g_watchdogUs; }

void NotifySystemd(const char* state) {
    if (g_socket.empty()) return;
#ifdef VRV_HAVE_LIBSYSTEMD
    // The 0 leaves NOTIFY_SOCKET in the environment, so later calls still find it.
    sd_notify(0, state);
#else
    // The protocol: one datagram to the socket named; a leading '@' names
    // one in the abstract namespace.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (g_socket.size() >= sizeof address.sun_path) return;
    memcpy(address.sun_path, g_socket.data(), g_socket.size());
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';
    // The length stops at the name's last byte, because in an abstract name trailing zero bytes of
    // sun_path would count as part of it.
    const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + g_socket.size());
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    [[maybe_unused]] const ssize_t sent =
        sendto(fd, state, strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address), length);
    close(fd);
#endif
}

void PingSystemdWatchdog() { NotifySystemd("WATCHDOG=1"); }
