/* SPDX-License-Identifier: MIT */
// wx keeps messages logged on threads other than the main one until the main
// thread flushes them. The daemon's main thread sleeps in select, so such
// messages would wait until shutdown. These helpers send them on at once.
#pragma once

class wxLog;

// Every thread that the threading layer starts from now on logs straight to
// `target`, which must stay alive and be safe to call from any thread, and
// has an alternate signal stack for the crash handler.
void LogDirectlyFromNewThreads(wxLog* target);
