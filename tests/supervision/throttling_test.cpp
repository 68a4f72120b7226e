// SPDX-License-Identifier: MIT
// The throttling state machine, fed samples and clock readings by hand, with
// what the plugins receive after each group of samples.
#include <gtest/gtest.h>

#include <ostream>

#include "core_harness.h"
#include "throttling.h"

using namespace kit;

namespace {

constexpr time_t T = 1300000000;

// Seconds on the steady clock of a group's first sample that are those of
// the wall clock (from T).
constexpr int64_t kAsTheWallClock = -1;

struct Samples {
    bool low;
    time_t first;  // one sample per second from first to last
    time_t last;
    std::vector<std::string> expected;  // the core's messages these samples cause
    // The steady clock's seconds at the first sample; one more per sample.
    int64_t steady = kAsTheWallClock;
};

struct ThrottlingCase {
    const char* name;
    std::vector<Samples> steps;
};

void PrintTo(const ThrottlingCase& c, std::ostream* os) { *os << c.name; }

class Throttling : public testing::TestWithParam<ThrottlingCase> {};

TEST_P(Throttling, MessagesPerSample) {
    CoreHarness h;
    h.addPlugin(SUP_LISTENER_SO, "listener");
    // The scheduler stays out of it: throttling off in the settings, so the
    // test thread is the only one that drives the state.
    writeFile(h.path("core.xml"), "<Kolt><Memory Throttling=\"0\"/></Kolt>");
    h.start();
    std::size_t seen = coreMessages(h.sync("listener")).size();
    ::Throttling throttling;

    for (const Samples& step : GetParam().steps) {
        SCOPED_TRACE("samples from " + std::to_string(step.first - T) + " to " +
                     std::to_string(step.last - T));
        const time_t direction = step.last >= step.first ? 1 : -1;
        int64_t steady = step.steady == kAsTheWallClock ? step.first - T : step.steady;
        for (time_t t = step.first;; t += direction, ++steady) {
            throttling.update(h.core(), step.low, t, steady * 1000);
            // The router's refusal follows the latest sample at once.
            EXPECT_EQ(step.low, h.core().throttling());
            if (t == step.last) break;
        }
        const std::vector<std::string> all = coreMessages(h.sync("listener"));
        const std::vector<std::string> fresh(all.begin() + static_cast<long>(seen), all.end());
        EXPECT_EQ(step.expected, fresh);
        seen = all.size();
    }
}

const std::vector<std::string> none;

INSTANTIATE_TEST_SUITE_P(
    States, Throttling,
    testing::Values(ThrottlingCase{"NeverLow", {{false, T, T + 120, none}}},
                    ThrottlingCase{"OneLowSecond",
                                   {{true, T, T, {kLowText, memoryStateText(true, T)}},
                                    {false, T + 1, T + 59, none},
                                    {false, T + 60, T + 60, {kOkText, memoryStateText(false, T)}},
                                    {false, T + 61, T + 200, none}}},
                    ThrottlingCase{"TenLowMinutes",
                                   {{true, T, T, {kLowText, memoryStateText(true, T)}},
                                    {true, T + 1, T + 600, none},
                                    {false, T + 601, T + 659, none},
                                    {false, T + 660, T + 660, {kOkText, memoryStateText(false, T + 600)}}}},
                    // The first sample after the delay may come late: the end is told
                    // then, with the time of the latest low sample.
                    ThrottlingCase{"LateSampleEndsIt",
                                   {{true, T, T, {kLowText, memoryStateText(true, T)}},
                                    {false, T + 500, T + 500, {kOkText, memoryStateText(false, T)}}}},
                    ThrottlingCase{"LowDuringTheDelayRestartsItSilently",
                                   {{true, T, T, {kLowText, memoryStateText(true, T)}},
                                    {false, T + 1, T + 30, none},
                                    {true, T + 31, T + 31, none},
                                    {false, T + 32, T + 90, none},
                                    {false, T + 91, T + 91, {kOkText, memoryStateText(false, T + 31)}}}},
                    // The delay is time that passed: the wall clock set back or
                    // forward during it neither holds the end back nor brings it
                    // on; the end document names the wall clock's low sample.
                    ThrottlingCase{"ClockSetBackDuringTheDelay",
                                   {{true, T, T, {kLowText, memoryStateText(true, T)}},
                                    {false, T + 1, T + 30, none},
                                    {false, T - 3600, T - 3600 + 28, none, 31},
                                    {false, T - 3571, T - 3571, {kOkText, memoryStateText(false, T)}, 60}}},
                    ThrottlingCase{"ClockSetForwardDuringTheDelay",
                                   {{true, T, T, {kLowText, memoryStateText(true, T)}},
                                    {false, T + 3600, T + 3600 + 57, none, 1},
                                    {false, T + 3659, T + 3659, none, 59},
                                    {false, T + 3660, T + 3660, {kOkText, memoryStateText(false, T)}, 60}}},
                    ThrottlingCase{"StartsAgainAfterAnEnd",
                                   {{true, T, T, {kLowText, memoryStateText(true, T)}},
                                    {false, T + 60, T + 60, {kOkText, memoryStateText(false, T)}},
                                    {true, T + 61, T + 61, {kLowText, memoryStateText(true, T + 61)}}}}),
    [](const testing::TestParamInfo<ThrottlingCase>& info) { return info.param.name; });

}  // namespace
