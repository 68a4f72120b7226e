/* SPDX-License-Identifier: MIT */
// Memory throttling: video is refused while the latest sample is above the
// limit; the plugins hear when throttling begins at once, and that it has
// ended once memory has stayed below the limit for a minute.
#pragma once

#include <cstdint>
#include <ctime>

class SupervisedCore;

// Each call is given the core it acts on: the scheduler makes them with the
// core it reaches through its CoreLink.
class Throttling {
  public:
    // One memory sample at clock reading `now` (the wall clock, which the
    // documents name) and `steadyMilliseconds` (a clock that nobody sets,
    // which the release delay is measured on): `low` when above the limit.
    void update(SupervisedCore& core, bool low, time_t now, int64_t steadyMilliseconds);
    // Throttling turned off in the settings: video flows again at once, and
    // an episode under way ends as if memory had recovered.
    void turnOff(SupervisedCore& core);
    // Sends the memory-state document for time `t`.
    void sendMemoryState(SupervisedCore& core, time_t t);

  private:
    // The latest low sample of the current episode; 0 outside one.
    time_t m_throttleSince = 0;
    // The same sample on the steady clock.
    int64_t m_lowSteadyMilliseconds = 0;
};
