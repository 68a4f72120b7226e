// The pool of threads that plugin calls run on. Each runs one call at a time and
// waits for no other call; when its call has ended it parks for a while, and
// the next call that starts may run on it instead of on a new thread. A call
// that never returns keeps only its own thread. Parked threads run no plugin
// code, so a plugin can be unloaded while some are parked.
#pragma once

#include <cstddef>

#include "pt.h"

class PluginCall;

// Runs the call (execute, then cleanup, then delete) on a parked call thread,
// or on a new one when none is parked, and returns that thread. Null when no
// thread could be started: the call has not run and still belongs to the
// caller.
pt::thread* runOnCallThread(PluginCall* call);

// How many call threads exist and how many of those are parked. A thread
// that is neither parked nor gone is running a call or about to end.
struct CallThreadCounts {
    size_t alive = 0;
    size_t parked = 0;
};
CallThreadCounts callThreadCounts();
