#include "call_admission.h"

bool CallAdmission::admit() {
    uint32_t state = m_state.load(std::memory_order_relaxed);
    do {
        if ((state & kRefusing) != 0) return false;
    } while (!m_state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
    return true;
}

void CallAdmission::leave() { m_state.fetch_sub(1, std::memory_order_acq_rel); }

void CallAdmission::refuseNew() { m_state.fetch_or(kRefusing, std::memory_order_acq_rel); }

bool CallAdmission::refusing() const { return (m_state.load(std::memory_order_acquire) & kRefusing) != 0; }

uint32_t CallAdmission::running() const { return m_state.load(std::memory_order_acquire) & ~kRefusing; }

void CallAdmission::pin() { m_state.fetch_add(1, std::memory_order_acq_rel); }
