// Where the core is in its life, and the count of routers that found it
// running: Stop waits for those before it empties the queue, so that no
// router touches the queue, the trigger or the plugin table after that.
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
    // True while a router that found the core running is inside it.
    bool routersInside() const { return m_routers.load() != 0; }

    // Counts a router that found the core running, for as long as it may
    // touch the queue, the trigger or the plugin table.
    class Scope {
      public:
        explicit Scope(RunState& run) : m_run(run) {
            // The first test keeps callers of a stopped core off the counter
            // altogether, so that Stop sees it reach zero however hard
            // plugins keep sending.
            if (!m_run.running()) return;
            m_run.m_routers.fetch_add(1);
            m_entered = m_run.running();
            if (!m_entered) m_run.m_routers.fetch_sub(1);
        }
        ~Scope() {
            if (m_entered) m_run.m_routers.fetch_sub(1);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;
        explicit operator bool() const { return m_entered; }

      private:
        RunState& m_run;
        bool m_entered = false;
    };

  private:
    std::atomic<State> m_state{State::Constructed};
    std::atomic<int> m_routers{0};
};
