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

// Takes `n` call threads: as many parked ones as there are, all under one
// hold of the pool's lock, and new ones for the rest. An entry is null when
// no thread object could be had.
void reserveCallThreads(ReservedThread** threads, size_t n);
// The reserved thread's slot for its one call, empty until the call is
// built there.
std::optional<PluginCall>& callSlot(ReservedThread* reserved);
// Runs the calls built in the slots of `n` reserved threads (execute,
// cleanup, then the call's destructor) and gives each its thread in
// `started`, or null for a new thread that could not be started: that call
// has not run, and the caller gives the reservation back. No other entry of
// `threads` may be used afterwards. Parked threads are woken as a tree:
// the caller wakes the first two, and each woken thread wakes the next two
// before its own call, so the wake-ups run side by side on several CPUs,
// the caller returns after two of them, and a call that never returns
// holds none of the others back. New threads are started after that.
void runOnReserved(ReservedThread* const* threads, pt::thread** started, size_t n);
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
