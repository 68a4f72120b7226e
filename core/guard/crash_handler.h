/* SPDX-License-Identifier: MIT */
// The handler of fatal signals (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGSYS). It finds whose code the thread ran: the plugin whose entry point
// it was inside (the thread's call mark), else the plugin whose library
// holds the faulting instruction (a plugin's own thread), else nobody (the
// service's own code, a library of its own, or a signal sent from another
// process). It writes one line to the log and, when a plugin is blamed, one
// to the crash record, with nothing but async-signal-safe calls on an
// alternate stack; then the signal takes its default action, so the
// process still ends by it (status 128+N, a core dump where enabled).
//
// Also watches for exit() called by someone other than the service: that
// is logged, naming the plugin where the thread's mark shows it, and ends
// the process with kForeignExitStatus at once, before any at-exit
// destructor runs under threads that still use what it destroys.
#pragma once

namespace vrv::guard {

constexpr int kForeignExitStatus = 70;

enum class CrashLog { StandardError, Syslog };
// Installs the handlers; `ident` names the service in syslog lines (kept,
// not copied). Call once, on the main thread, before any plugin loads.
void installCrashHandler(CrashLog log, const char* ident);
// An alternate signal stack for the calling thread, so that a stack
// overflow still reaches the handler. Once per thread; harmless if repeated.
void giveThreadSignalStack();
// The service itself now ends the process: exit() is no longer foreign.
void serviceExits();

}  // namespace vrv::guard
