/* SPDX-License-Identifier: MIT */
// The pool of threads that plugin calls run on. Each runs one call at a time and
// waits for no other call; when its call has ended it parks for a while, and
// the next call that starts may run on it instead of on a new thread. A call
// that never returns keeps only its own thread. Parked threads run no plugin
// code, so a plugin can be unloaded while some are parked.
#pragma once

#include <cstddef>
#include <optional>

#include "plugin_call.h"
#include "pt.h"

// A call thread taken for one call: a parked one, or a new one not started
// yet. The call is built in the thread's own slot, so that starting a call
// on a parked thread allocates nothing, and then run there.
struct ReservedThread;

// Takes a parked call thread, or makes a new one when none is parked; null
// when no thread object could be had.
ReservedThread* reserveCallThread();
// The reserved thread's slot for its one call, empty until the call is
// built there.
std::optional<PluginCall>& callSlot(ReservedThread* reserved);
// Runs the call built in the reserved thread's slot (execute, cleanup, then
// its destructor) and returns the thread. Null when a new thread could not
// be started: the call has not run, and the caller gives the reservation
// back.
pt::thread* runOnReserved(ReservedThread* reserved);
// A reservation that runs no call: its slot is emptied, a new thread is
// deleted, a parked one ends.
void giveBack(ReservedThread* reserved);

// How many call threads exist and how many of those are parked. A thread
// that is neither parked nor gone is running a call or about to end.
struct CallThreadCounts {
    size_t alive = 0;
    size_t parked = 0;
};
CallThreadCounts callThreadCounts();
