// SPDX-License-Identifier: MIT
#include "stop_guard.h"

#include <unistd.h>

#include <new>
#include <utility>

#include "wait.h"

namespace {

// Set on the watch thread: it cannot wait for itself.
thread_local bool t_onWatch = false;

}  // namespace

class StopGuard::Watch final : public pt::thread {
  public:
    explicit Watch(StopGuard& guard) : pt::thread(false), m_guard(guard) {}
    ~Watch() override { waitfor(); }

  protected:
    void execute() override {
        t_onWatch = true;
        m_guard.watch();
    }
    void cleanup() override {}

  private:
    StopGuard& m_guard;
};

// The thread the stop goes on on once a call was given up on. Deletes
// itself; the stop it runs ends the process.
class StopGuard::Resumed final : public pt::thread {
  public:
    Resumed(StopGuard& guard, size_t step, std::chrono::milliseconds ran)
        : pt::thread(true), m_guard(guard), m_step(step), m_ran(ran) {}

  protected:
    void execute() override { m_guard.m_resume(m_step, m_ran); }
    void cleanup() override {}

  private:
    StopGuard& m_guard;
    const size_t m_step;
    const std::chrono::milliseconds m_ran;
};

StopGuard::StopGuard(std::chrono::milliseconds bound, Resume resume)
    : m_bound(bound), m_resume(std::move(resume)) {}

StopGuard::~StopGuard() { disarm(); }

bool StopGuard::arm() {
    m_watch = std::make_unique<Watch>(*this);
    if (m_watch->start()) return true;
    m_watch.reset();
    return false;
}

void StopGuard::disarm() {
    m_done.store(true, std::memory_order_release);
    m_wake.post();
    if (m_watch && !t_onWatch) m_watch->waitfor();
}

void StopGuard::begin(size_t step) {
    m_callStart.store(vrv::steadyNanoseconds(), std::memory_order_relaxed);
    m_state.store(stateOf(step, kInCall), std::memory_order_release);
    m_wake.post();
}

void StopGuard::end(size_t step) {
    uint64_t expected = stateOf(step, kInCall);
    if (m_state.compare_exchange_strong(expected, stateOf(step, 0), std::memory_order_acq_rel)) return;
    // Given up on: the stop has gone on without this thread, which must not
    // touch anything of it. The end of the process ends it.
    for (;;) pause();
}

void StopGuard::watch() {
    const int64_t bound = std::chrono::duration_cast<std::chrono::nanoseconds>(m_bound).count();
    while (!m_done.load(std::memory_order_acquire)) {
        uint64_t state = m_state.load(std::memory_order_acquire);
        if ((state & 3) != kInCall) {
            m_wake.wait();
            continue;
        }
        const int64_t ran = vrv::steadyNanoseconds() - m_callStart.load(std::memory_order_relaxed);
        const int64_t left = bound - ran;
        if (left > 0) {
            m_wake.wait(static_cast<int>(left / 1000000) + 1);
            continue;
        }
        const size_t step = static_cast<size_t>(state >> 2);
        if (m_state.compare_exchange_strong(state, stateOf(step, kGivenUp), std::memory_order_acq_rel))
            giveUp(step, std::chrono::milliseconds(ran / 1000000));
    }
}

void StopGuard::giveUp(size_t step, std::chrono::milliseconds ran) {
    auto* resumed = new (std::nothrow) Resumed(*this, step, ran);
    if (resumed != nullptr && resumed->start()) return;
    delete resumed;
    // No thread for it: the watch goes on with the stop itself.
    m_resume(step, ran);
}
