/* SPDX-License-Identifier: MIT */
// Memory throttling: video is refused while the latest sample is above the
// limit; the plugins hear when throttling begins at once, and that it has
// ended once memory has stayed below the limit for a minute.
#pragma once

#include <cstdint>
#include <ctime>

class SupervisedCore;

class Throttling {
  public:
    explicit Throttling(SupervisedCore& core) : m_core(core) {}

    // One memory sample at clock reading `now` (the wall clock, which the
    // documents name) and `steadyMilliseconds` (a clock that nobody sets,
    // which the release delay is measured on): `low` when above the limit.
    void update(bool low, time_t now, int64_t steadyMilliseconds);
    // Throttling turned off in the settings: video flows again at once, and
    // an episode under way ends as if memory had recovered.
    void turnOff();
    // Sends the memory-state document for time `t`.
    void sendMemoryState(time_t t);

  private:
    SupervisedCore& m_core;
    // The latest low sample of the current episode; 0 outside one.
    time_t m_throttleSince = 0;
    // The same sample on the steady clock.
    int64_t m_lowSteadyMilliseconds = 0;
};
