/* SPDX-License-Identifier: MIT */
// Where the core is in its life. A router acts on the queue, the trigger and
// the plugin table only while it finds the core running; Stop, once it has
// moved the core on, waits for the callers inside (caller_marks.h) before it
// empties the queue.
#pragma once

#include <atomic>

class RunState {
  public:
    enum class State { Constructed, Running, Stopping, Stopped };

    State get() const { return m_state.load(); }
    void set(State state) { m_state.store(state); }
    bool running() const { return get() == State::Running; }
    // Moves from `from` to `to`; nothing when the core is elsewhere.
    void advance(State from, State to) { m_state.compare_exchange_strong(from, to); }

  private:
    std::atomic<State> m_state{State::Constructed};
};
