/* SPDX-License-Identifier: MIT */
// Watches every thread the threading layer starts in this process: when it
// starts and when it has really gone (after its body, its cleanup and the
// layer's own bookkeeping), on the same clock as the kit's records. One
// thread can be told to take its time leaving, so that a test sees what the
// core does while it waits for it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace trace {

struct ThreadLife {
    pid_t tid = 0;
    uint64_t startNs = 0;
    uint64_t endNs = 0;  // 0 while the thread runs
};

// Installs the watch (once per process) and forgets earlier threads.
void reset();
// The threads started since reset, in start order.
std::vector<ThreadLife> threads();
// The threads started since reset once there are at least `count` of them;
// a thread is seen only when it runs, which can be well after the call that
// started it returned. Fewer when `milliseconds` pass first.
std::vector<ThreadLife> waitForThreads(size_t count, unsigned milliseconds = 20000);
// The thread with this kernel ID lingers this long after its body and
// cleanup before it ends.
void slowExit(pid_t tid, unsigned milliseconds);
// The traced thread with this kernel ID, or null.
const ThreadLife* find(const std::vector<ThreadLife>& lives, long tid);

uint64_t monotonicNs();

}  // namespace trace
