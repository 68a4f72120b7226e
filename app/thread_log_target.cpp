// SPDX-License-Identifier: MIT
#include "thread_log_target.h"

#include <atomic>

#include <wx/log.h>

#include "crash_handler.h"
#include "pt.h"

namespace {

std::atomic<wxLog*> g_threadTarget{nullptr};

void installThreadTarget() {
    // Each of the service's threads may run plugin code: a stack overflow
    // there must still reach the crash handler.
    vrv::guard::giveThreadSignalStack();
    if (wxLog* target = g_threadTarget.load(std::memory_order_acquire)) wxLog::SetThreadActiveTarget(target);
}

}  // namespace

void LogDirectlyFromNewThreads(wxLog* target) {
    g_threadTarget.store(target, std::memory_order_release);
    pt::setThreadStartHook(&installThreadTarget);
}
