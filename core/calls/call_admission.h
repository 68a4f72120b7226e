/* SPDX-License-Identifier: MIT */
// Counts the calls running inside one plugin and refuses new ones once the
// plugin is being closed, so that no plugin code runs after its library has
// been released.
#pragma once

#include <atomic>
#include <cstdint>

class CallAdmission {
  public:
    // Admits one more call; false once new calls are refused.
    bool admit();
    enum class Outcome { Admitted, Refusing, AtBound };
    // Admits one more call while fewer than `bound` run; AtBound, with the
    // refusal counted, when `bound` run already.
    Outcome admitWithin(uint32_t bound);
    // An episode of refusals at the bound: true for the refusal that begins
    // one. endBoundEpisode ends an open episode and gives its refusals (0
    // when none was open).
    bool beginBoundEpisode();
    uint64_t endBoundEpisode();
    bool boundEpisodeOpen() const { return m_boundEpisode.load(std::memory_order_relaxed); }
    // Ends a call admitted by admit.
    void leave();
    // Refuses every later call; calls already admitted but not yet begun
    // are skipped (see refusing), calls under way go on.
    void refuseNew();
    // True once refuseNew has run: an admitted call that has not reached the
    // plugin yet must not reach it any more.
    bool refusing() const;
    // Counts a call that runs in the plugin without having been admitted
    // (the event handler thread, given up on inside it) and never ends, so
    // that the plugin's library is never released under it.
    void pin();
    // Number of admitted calls that have not ended yet.
    uint32_t running() const;
    // The plugin's slot in the table of plugin files (call_mark.h), for the
    // mark of each call; -1 when it has none. Set before the first call.
    void setGuardSlot(int slot) { m_guardSlot = slot; }
    int guardSlot() const { return m_guardSlot; }

  private:
    int m_guardSlot = -1;
    static constexpr uint32_t kRefusing = 0x80000000u;
    std::atomic<uint32_t> m_state{0};
    std::atomic<bool> m_boundEpisode{false};
    std::atomic<uint64_t> m_boundRefusals{0};
};
