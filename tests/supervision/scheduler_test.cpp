// SPDX-License-Identifier: MIT
// The scheduler with its clock and memory measure injected: clock-jump
// reports, the memory sampling and the stop.
#include <gtest/gtest.h>
#include <wx/log.h>

#include <filesystem>
#include <ostream>
#include <thread>

#include "core_harness.h"
#include "kit.h"
#include "log_capture.h"
#include "plugin_sandbox.h"
#include "scheduler_thread.h"

using namespace kit;

namespace {

std::vector<std::string> texts(const std::vector<Call>& log) {
    std::vector<std::string> out;
    for (const Call& e : log)
        if (isText(e) && e.sourceId == PE_CORE_ID) out.push_back(e.bytes);
    return out;
}

std::vector<std::string> memoryStates(const std::vector<Call>& log) {
    std::vector<std::string> out;
    for (const Call& e : log)
        if (isMemoryState(e) && e.sourceId == PE_CORE_ID) out.push_back(e.bytes);
    return out;
}

struct JumpCase {
    const char* name;
    bool throttlingEnabled;
    long step;  // seconds the wall clock moves
    std::vector<std::string> expected;
    int64_t passed = 0;  // milliseconds that pass meanwhile
};

void PrintTo(const JumpCase& c, std::ostream* os) { *os << c.name; }

class ClockJump : public testing::TestWithParam<JumpCase> {};

TEST_P(ClockJump, ReportedOnce) {
    const JumpCase& c = GetParam();
    CoreHarness h;
    h.addPlugin(SUP_LISTENER_SO, "listener");
    if (!c.throttlingEnabled) writeFile(h.path("core.xml"), "<Kolt><Memory Throttling=\"0\"/></Kolt>");
    h.start();
    h.waitForTicks(2);
    const std::size_t before = texts(h.sync("listener")).size();
    EXPECT_EQ(0u, before);

    h.clock->steady.fetch_add(c.passed);
    h.clock->now.fetch_add(c.step);
    // One tick that reads the new time, and one more at the same time.
    h.waitForTicks(3);
    const std::vector<Call> log = h.sync("listener");
    EXPECT_EQ(c.expected, texts(log));

    if (c.throttlingEnabled) {
        EXPECT_GT(h.memory->samples.load(), 0);
    } else {
        EXPECT_EQ(0, h.memory->samples.load());
        EXPECT_TRUE(memoryStates(log).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ClockJump,
    testing::Values(
        JumpCase{"HourForward", true, 3600, {"system time changed by 3600 seconds"}},
        JumpCase{"TenSecondsBack", true, -10, {"system time changed by -10 seconds"}},
        JumpCase{"TwoSecondsForward", true, 2, {"system time changed by 2 seconds"}},
        JumpCase{"OneSecondForward", true, 1, {}}, JumpCase{"OneSecondBack", true, -1, {}},
        JumpCase{"HourForwardThrottlingOff", false, 3600, {"system time changed by 3600 seconds"}},
        JumpCase{"TenSecondsBackThrottlingOff", false, -10, {"system time changed by -10 seconds"}},
        // A tick held up for 6 s (a stopped process, a stalled board): the
        // clock moved as much as time passed.
        JumpCase{"HeldUpSixSeconds", true, 6, {}, 6000},
        JumpCase{"HourForwardWhileHeldUp", true, 3606, {"system time changed by 3600 seconds"}, 6000},
        // Held up 5 s while the clock stood still: it was set back.
        JumpCase{"StoodStillWhileHeldUp", true, 0, {"system time changed by -5 seconds"}, 5000},
        JumpCase{"HalfASecondOffIsNoJump", true, 3, {}, 2500}),
    [](const testing::TestParamInfo<JumpCase>& info) { return info.param.name; });

// The first tick tells the plugins the memory state before the first sample,
// then samples at once; a sample on the limit is not low, one byte above is.
struct LimitCase {
    const char* name;
    uint32_t bytes;
    bool low;
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class FirstTick : public testing::TestWithParam<LimitCase> {};

TEST_P(FirstTick, MemoryStateThenSample) {
    CoreHarness h;
    h.addPlugin(SUP_LISTENER_SO, "listener");
    h.memory->bytes = GetParam().bytes;
    h.start();
    h.waitForTicks(3);
    const time_t t = h.clock->now.load();
    std::vector<std::string> expected = {memoryStateText(false, t)};
    if (GetParam().low) {
        expected.push_back(kLowText);
        expected.push_back(memoryStateText(true, t));
    }
    EXPECT_EQ(expected, coreMessages(h.sync("listener")));
    // The clock stood still: one sample, not one per tick.
    EXPECT_EQ(1, h.memory->samples.load());
    EXPECT_EQ(GetParam().low, h.core().throttling());
}

INSTANTIATE_TEST_SUITE_P(Limit, FirstTick,
                         testing::Values(LimitCase{"Nothing", 0, false},
                                         LimitCase{"AtTheLimit", kMemoryLimit, false},
                                         LimitCase{"OneByteAbove", kMemoryLimit + 1, true},
                                         LimitCase{"Saturated", 0xFFFFFFFFu, true}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(Scheduler, SamplesOncePerDistinctSecond) {
    CoreHarness h;
    h.addPlugin(SUP_LISTENER_SO, "listener");
    h.start();
    h.waitForTicks(3);
    EXPECT_EQ(1, h.memory->samples.load());
    for (int second = 1; second <= 3; ++second) {
        h.clock->now.fetch_add(1);
        h.waitForTicks(3);
        EXPECT_EQ(1 + second, h.memory->samples.load());
    }
}

// One low sample at the first tick, then one below the limit a second later;
// returns the time of the low one.
time_t lowThenBelow(CoreHarness& h) {
    h.addPlugin(SUP_LISTENER_SO, "listener");
    h.memory->bytes = kMemoryLimit + 1;
    h.start();
    h.waitForTicks(2);
    const time_t lowAt = h.clock->now.load();
    EXPECT_TRUE(h.core().throttling());
    h.memory->bytes = 1024;
    h.clock->steady.fetch_add(1000);
    h.clock->now.fetch_add(1);
    h.waitForTicks(2);
    EXPECT_FALSE(h.core().throttling());
    return lowAt;
}

// Low memory through the scheduler: the start at the first low sample, the
// end at the first good sample more than 59 s after the last low one, on
// the steady clock; the documents name the wall clock.
TEST(Scheduler, DrivesThrottling) {
    CoreHarness h;
    const time_t lowAt = lowThenBelow(h);
    EXPECT_EQ(
        (std::vector<std::string>{memoryStateText(false, lowAt), kLowText, memoryStateText(true, lowAt)}),
        coreMessages(h.sync("listener")));
    // A minute passes.
    h.clock->steady.fetch_add(59000);
    h.clock->now.store(lowAt + 60);
    h.waitForTicks(2);
    const std::vector<std::string> messages = coreMessages(h.sync("listener"));
    ASSERT_EQ(5u, messages.size());
    EXPECT_EQ(kOkText, messages[3]);
    EXPECT_EQ(memoryStateText(false, lowAt), messages[4]);
}

// The wall clock set during the delay neither ends it early nor holds it
// back: set forward an hour, nothing; set back an hour, the end comes when
// a minute has passed since the last low sample.
TEST(Scheduler, ReleaseDelayIsTimeThatPassedWhateverTheWallClockSays) {
    CoreHarness h;
    const time_t lowAt = lowThenBelow(h);

    h.clock->steady.fetch_add(1000);
    h.clock->now.store(lowAt + 3600);
    h.waitForTicks(2);
    EXPECT_EQ((std::vector<std::string>{memoryStateText(false, lowAt), kLowText, memoryStateText(true, lowAt),
                                        "system time changed by 3598 seconds"}),
              coreMessages(h.sync("listener")));

    h.clock->steady.fetch_add(1000);
    h.clock->now.store(lowAt - 3600);
    h.waitForTicks(2);
    // 59 s after the low sample: not yet.
    h.clock->steady.fetch_add(56000);
    h.clock->now.fetch_add(56);
    h.waitForTicks(2);
    EXPECT_EQ(5u, coreMessages(h.sync("listener")).size());
    // 60 s.
    h.clock->steady.fetch_add(1000);
    h.clock->now.fetch_add(1);
    h.waitForTicks(2);
    const std::vector<std::string> messages = coreMessages(h.sync("listener"));
    ASSERT_EQ(7u, messages.size());
    EXPECT_EQ("system time changed by -7201 seconds", messages[4]);
    EXPECT_EQ(kOkText, messages[5]);
    EXPECT_EQ(memoryStateText(false, lowAt), messages[6]);
}

// Plugins without acceptsRead get no start-up Read; the others get exactly
// one, before the settings are read.
TEST(Scheduler, StartupReads) {
    CoreHarness h;
    h.addPlugin(SUP_LISTENER_SO, "listener");
    h.addPlugin(SUP_SILENT_SO, "silent");
    h.start();
    h.waitForTicks(2);
    h.sync("listener");
    int reads = 0;
    for (const Call& e : readLog(h.logOf("listener"))) reads += e.entry == "Read" ? 1 : 0;
    EXPECT_EQ(1, reads);
    for (const Call& e : readLog(h.logOf("silent"))) EXPECT_NE("Read", e.entry);
}

// How often `entry` is in the plugin's log.
int entries(const std::string& log, const std::string& entry) {
    int n = 0;
    for (const Call& e : readLog(log)) n += e.entry == entry ? 1 : 0;
    return n;
}

constexpr const char* kGivenUp = "the scheduler thread has not ended";

// The start-up read of the settings file does not return, as on a disk or
// share that has hung (here the file is held open by a lease): Stop waits
// for the scheduler only for its bound, says so once, and goes on to the
// plugins' Close and Unload. Once the core is gone and the file is let go,
// the thread left behind finishes its work on the file by itself (the
// malformed file kept as core.xml.bad, the default written whole in its
// place) and ends, with no line in the log and no touch of the core it was
// cut off from (which the sanitizer builds would report).
TEST(SchedulerStop, GoesOnWithoutASettingsFileThatHangs) {
    // The threads there are without a core. A sanitizer's runtime starts a
    // thread of its own along with the process's second one: made first.
    std::thread([] {}).join();
    const std::set<long> before = kit::threadIds();
    CoreHarness h;
    // No Reads: no call thread outlives the core.
    h.addPlugin(SUP_SILENT_SO, "silent");
    const std::string malformed = "<Kolt><Memory Throttling=\"0\"></Kolt>";
    writeFile(h.path("core.xml"), malformed);
    kit::HeldFile held(h.path("core.xml"));
    if (!held.held()) GTEST_SKIP() << held.why();
    h.start();
    ASSERT_TRUE(kit::waitUntil([&] { return held.opening(); })) << "the settings file was never read";

    kit::LogCapture log;
    h.stop();
    wxLog::FlushActive();
    EXPECT_EQ(log.find(wxLOG_Warning, {kGivenUp, "core.xml"}).size(), 1u) << log.dump();
    EXPECT_EQ(entries(h.logOf("silent"), "Close"), 1);
    EXPECT_EQ(entries(h.logOf("silent"), "Unload"), 1);

    h.destroyCore();
    std::set<long> left;
    for (const long id : kit::threadIds())
        if (before.count(id) == 0) left.insert(id);
    ASSERT_EQ(left.size(), 1u) << "the scheduler should be the one thread left";
    held.release();
    EXPECT_TRUE(kit::waitUntil([&] { return kit::threadIds().count(*left.begin()) == 0; }))
        << "the thread left behind did not end";
    wxLog::FlushActive();
    EXPECT_EQ(log.count("malformed"), 0u) << "logged after the stop went on without it: " << log.dump();
    EXPECT_EQ(readFile(h.path("core.xml.bad")), malformed);
    EXPECT_EQ(readFile(h.path("core.xml")),
              "<?xml ?>\n<Kolt Delta=\"0\">\n    <Memory ID=\"-2147483648\" Throttling=\"1\" />\n</Kolt>\n");
    EXPECT_FALSE(std::filesystem::exists(h.path("core.xml.tmp")));
}

// A stop once the start-up save has ended: nothing new in the log, the
// scheduler joined as before.
TEST(SchedulerStop, AfterTheSaveSaysNothingNew) {
    CoreHarness h;
    h.addPlugin(SUP_SILENT_SO, "silent");
    h.start();
    // The save has ended once the tick runs.
    h.waitForTicks(1);
    kit::LogCapture log;
    h.stop();
    wxLog::FlushActive();
    EXPECT_EQ(log.count(kGivenUp), 0u) << log.dump();
    EXPECT_TRUE(log.find(wxLOG_Warning, {}).empty()) << log.dump();
}

// A stop while the scheduler waits for its next tick: the wait ends, the
// tick in progress is finished (at most one more clock reading) and the
// thread ends, without waiting for further ticks.
TEST(Scheduler, StopEndsTheWait) {
    CoreHarness h;
    h.start();
    h.waitForTicks(3);
    const int before = h.clock->reads.load();
    h.stop();
    const int after = h.clock->reads.load();
    EXPECT_LE(after - before, 1);
    // Nothing reads the clock once the core has stopped.
    h.clock->now.fetch_add(5);
    EXPECT_EQ(after, h.clock->reads.load());
}

}  // namespace
