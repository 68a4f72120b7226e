/* SPDX-License-Identifier: MIT */
// The service's word to systemd, when systemd started it with a notify
// socket (NOTIFY_SOCKET): READY=1 once started, STOPPING=1 at the stop,
// WATCHDOG=1 while it makes progress (WATCHDOG_USEC). Through libsystemd's
// sd_notify where the build found it, else by the same datagram sent here.
#pragma once

#include <sys/types.h>

// Reads the environment once; `launcher` is the process that started the
// daemon (systemd's main PID until READY), whose WATCHDOG_PID is taken as
// ours.
void InitSystemdNotify(pid_t launcher);
bool SystemdNotifying();
// The watchdog period systemd asks for, in microseconds; 0 for none.
long long SystemdWatchdogMicroseconds();
// Sends one state ("READY=1", ...); harmless without a socket.
void NotifySystemd(const char* state);
// WATCHDOG=1, for the core's watchdog hook.
void PingSystemdWatchdog();
