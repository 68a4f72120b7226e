// SPDX-License-Identifier: MIT
#include "call_admission.h"

#include <cstdint>

// Packs the refusing flag (top bit) and the running count (low 31 bits) into one atomic word, so a
// single compare-and-swap tests both and counts the call. Each admission needs one leave() to
// balance it.
bool CallAdmission::admit() { return admitWithin(UINT32_MAX) == Outcome::Admitted; }

CallAdmission::Outcome CallAdmission::admitWithin(uint32_t bound) {
    uint32_t state = m_state.load(std::memory_order_relaxed);
    // A failed exchange reloads `state`, so flag and bound are tested again: with bound 2, two
    // threads that both saw 1 cannot both enter.
    do {
        if ((state & kRefusing) != 0) return Outcome::Refusing;
        if ((state & ~kRefusing) >= bound) {
            m_boundRefusals.fetch_add(1, std::memory_order_relaxed);
            return Outcome::AtBound;
        }
    } while (!m_state.compare_exchange_weak(state, state + 1, std::memory_order_acq_rel,
                                            std::memory_order_relaxed));
    return Outcome::Admitted;
}

bool CallAdmission::beginBoundEpisode() {
    // The plain load spares repeated refusals a write; of racing callers, only the one whose
    // exchange returns false begins the episode.
    return !m_boundEpisode.load(std::memory_order_relaxed) && !m_boundEpisode.exchange(true);
}

uint64_t CallAdmission::endBoundEpisode() {
    if (!m_boundEpisode.load(std::memory_order_relaxed) || !m_boundEpisode.exchange(false)) return 0;
    return m_boundRefusals.exchange(0);
}

void CallAdmission::leave() { m_state.fetch_sub(1, std::memory_order_acq_rel); }

// Leaves the count intact: with 3 running the word becomes 0x80000003, and running() still gives
// 3.
void CallAdmission::refuseNew() { m_state.fetch_or(kRefusing, std::memory_order_acq_rel); }

bool CallAdmission::refusing() const { return (m_state.load(std::memory_order_acquire) & kRefusing) != 0; }

uint32_t CallAdmission::running() const { return m_state.load(std::memory_order_acquire) & ~kRefusing; }

void CallAdmission::pin() { m_state.fetch_add(1, std::memory_order_acq_rel); }
