#include "thread_log_target.h"

#include <atomic>

#include <wx/log.h>

#include "pt.h"

namespace {

std::atomic<wxLog*> g_threadTarget{nullptr};

void installThreadTarget() {
    if (wxLog* target = g_threadTarget.load(std::memory_order_acquire)) wxLog::SetThreadActiveTarget(target);
}

}  // namespace

void LogDirectlyFromNewThreads(wxLog* target) {
    g_threadTarget.store(target, std::memory_order_release);
    pt::setThreadStartHook(&installThreadTarget);
}
