/* SPDX-License-Identifier: MIT */
// The scheduler's one way to the core and to the log, which the stop cuts
// when it gives up waiting for the thread: a read or save of the settings
// file on a disk or share that has hung does not return, and the stop goes
// on without it. Once cut() has returned, nothing the thread still does
// reaches the core (whose object may be gone by then) or the log (which the
// service takes down at its end): what it finishes (the file's fsync and
// rename) works on data of its own, and then it ends.
#pragma once

#include "mutex.h"
#include "supervised_core.h"

class CoreLink {
  public:
    explicit CoreLink(SupervisedCore& core) : m_core(&core) {}
    CoreLink(const CoreLink&) = delete;
    CoreLink& operator=(const CoreLink&) = delete;

    // Runs `work` with the core and returns true; once cut, runs nothing and
    // returns false. The cut waits for a `work` under way, so `work` does
    // only what returns at once: calls of the core, lines for the log. File
    // work never runs inside it.
    template <typename Work>
    bool use(Work&& work) EXCLUDES(m_lock) {
        vrv::MutexLock hold(m_lock);
        if (m_core == nullptr) return false;
        work(*m_core);
        return true;
    }
    // The same for a line for the log, which needs no core.
    template <typename Line>
    bool log(Line&& line) EXCLUDES(m_lock) {
        return use([&](SupervisedCore&) { line(); });
    }

    // From its return on, use() and log() run nothing.
    void cut() EXCLUDES(m_lock) {
        vrv::MutexLock hold(m_lock);
        m_core = nullptr;
    }

  private:
    vrv::Mutex m_lock;
    SupervisedCore* m_core GUARDED_BY(m_lock);
};
