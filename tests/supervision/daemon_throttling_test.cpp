// SPDX-License-Identifier: MIT
// Memory throttling in the running service: a plugin that allocates 200 MiB
// makes it throttle video, and the end comes a minute after the memory is
// freed, a minute that passed, whatever the wall clock was set to. In the
// suite the minute passes at once for the daemon alone: libfaketime steps
// all its clocks past the minute; steps of the wall clock alone, forward,
// end nothing. The soak run waits the minute in real time, with the wall
// clock set back an hour meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>

#include <vurevevuvo/plugin.h>

#include "daemon_harness.h"

using namespace kit;

namespace {

bool hasMessage(const std::vector<Call>& log, const std::string& text) {
    for (const std::string& m : coreMessages(log))
        if (m == text) return true;
    return false;
}

// The "Time" of the last memory-state document with this throttling value.
long memoryStateTime(const std::vector<Call>& log, bool throttling) {
    const std::regex pattern(std::string("Throttling=\"") + (throttling ? "1" : "0") +
                             "\" Time=\"(-?[0-9]+)\"");
    long time = -1;
    for (const Call& e : log) {
        std::smatch m;
        if (isMemoryState(e) && std::regex_search(e.bytes, m, pattern)) time = std::stol(m[1]);
    }
    return time;
}

// The reports of clock changes among the core's messages, by their seconds.
std::vector<int> jumpReports(const std::vector<Call>& log) {
    const std::string prefix = "system time changed by ";
    std::vector<int> seconds;
    for (const std::string& m : coreMessages(log))
        if (m.starts_with(prefix)) seconds.push_back(std::atoi(m.c_str() + prefix.size()));
    return seconds;
}

bool reported(const std::vector<Call>& log, int seconds) {
    const std::vector<int> jumps = jumpReports(log);
    return std::find(jumps.begin(), jumps.end(), seconds) != jumps.end();
}

// The listener's start mark once the router no longer refuses it with
// PE_THROTTLED (5), or the refusal after 20 s.
std::string videoOnceAdmitted(DaemonHarness& d) {
    std::string probe;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        probe = d.command("listener", "video 1");
    } while (probe == "video 5" && std::chrono::steady_clock::now() < end);
    return probe;
}

// How many memory-state documents with this throttling value came.
size_t memoryStateCount(const std::vector<Call>& log, bool throttling) {
    const std::string value = std::string("Throttling=\"") + (throttling ? "1" : "0") + "\"";
    size_t n = 0;
    for (const Call& e : log)
        if (isMemoryState(e) && e.bytes.find(value) != std::string::npos) ++n;
    return n;
}

#ifdef VRV_THROTTLING_REAL_TIME
#define THROTTLING_TEST AllocationThrottlesVideoUntilAMinuteAfterItIsFreed
#else
#define THROTTLING_TEST AllocationThrottlesVideoUntilAMinuteOfTheDaemonsClockAfterItIsFreed
#endif

TEST(DaemonThrottling, THROTTLING_TEST) {
    DaemonHarness d;
    d.addPlugin(SUP_LISTENER_SO, "listener");  // takes texts and documents by Write
    d.addPlugin(SUP_SILENT_SO, "hog");         // allocates; takes nothing by Write
    d.addPlugin(SUP_FIRST_SO, "camera");       // the video source
    if (std::string(VRV_FAKETIME_LIB).empty()) GTEST_SKIP() << "libfaketime is not installed";
    const std::string offset = d.path("faketime");
    stepClock(offset, "+0");
#ifdef VRV_THROTTLING_REAL_TIME
    ASSERT_TRUE(d.start(steppedClock(VRV_FAKETIME_LIB, offset)));
#else
    ASSERT_TRUE(d.start(steppedTime(VRV_FAKETIME_LIB, offset)));
#endif

    // The first tick: the state before any sample.
    std::vector<Call> log = waitForLog(
        d.logOf("listener"), [](const std::vector<Call>& l) { return memoryStateTime(l, false) > 0; });
    ASSERT_GT(memoryStateTime(log, false), 0) << "no memory-state document at the first tick";

    EXPECT_EQ("video 0", d.command("camera", "video 1"));  // start mark: admitted
    EXPECT_EQ("video 0", d.command("camera", "video 0"));

    ASSERT_EQ("alloc ok", d.command("hog", "alloc 209715200"));
    log = waitForLog(d.logOf("listener"), [](const std::vector<Call>& l) {
        return hasMessage(l, kLowText) && memoryStateTime(l, true) > 0;
    });
    ASSERT_TRUE(hasMessage(log, kLowText));
    const long startedAt = memoryStateTime(log, true);
    ASSERT_GT(startedAt, 0);

    EXPECT_EQ("video 5", d.command("camera", "video 0"));  // PE_THROTTLED
    EXPECT_EQ("video 5", d.command("camera", "video 1"));

    ASSERT_EQ("free ok", d.command("hog", "free"));
    const time_t freedAt = time(nullptr);
    // The router admits video again with the next sample. The listener, a
    // second source, probes for that with start marks; the camera was
    // removed while throttled and must send a start mark first.
    EXPECT_EQ("video 0", videoOnceAdmitted(d));
    EXPECT_EQ("video 3", d.command("camera", "video 0"));  // PE_NOT_ADMITTED
    EXPECT_EQ("video 0", d.command("camera", "video 1"));
    EXPECT_EQ("video 0", d.command("camera", "video 0"));
    EXPECT_FALSE(hasMessage(readLog(d.logOf("listener")), kOkText)) << "ended without the delay";

    // The end text, and the end document that follows it (the first tick's
    // document was the first with "Throttling" 0).
    const auto ended = [](const std::vector<Call>& l) {
        return hasMessage(l, kOkText) && memoryStateCount(l, false) >= 2;
    };
#ifdef VRV_THROTTLING_REAL_TIME
    // Set back an hour: the end still comes a minute after the last low
    // sample, not an hour later.
    stepClock(offset, "-3600");
    log = waitForLog(d.logOf("listener"), ended, std::chrono::seconds(120));
    ASSERT_TRUE(hasMessage(log, kOkText));
    EXPECT_TRUE(reported(log, -3600));
    const time_t endedAt = time(nullptr);
#else
    // A minute passes for the daemon: the end comes, and no clock change is
    // reported, as the wall clock moved as much as the time that passed.
    stepClock(offset, "+61");
    log = waitForLog(d.logOf("listener"), ended);
    ASSERT_TRUE(hasMessage(log, kOkText));
    const time_t endedAt = time(nullptr) + 61;
    EXPECT_TRUE(jumpReports(log).empty()) << "the minute that passed was reported as a change of the clock";
#endif
    const long lastLow = memoryStateTime(log, false);
    // The end document names the latest low sample, which was before the free.
    EXPECT_GE(lastLow, startedAt);
    EXPECT_LE(lastLow, static_cast<long>(freedAt) + 1);
    // A minute after the latest low sample. The sample's second is the
    // daemon's reading (through libfaketime), the end's the test's own, a
    // moment after it saw the text: the two may stand a second apart on a
    // loaded machine, seen here pinned to two CPUs. The minute itself, to
    // the millisecond of the steady clock, is the scheduler tests' matter.
    EXPECT_GE(static_cast<long>(endedAt) - lastLow, 59);

    // One start and one end, in this order, each with its document.
    std::vector<std::string> throttlingMessages;
    for (const std::string& m : coreMessages(log))
        if (m == kLowText || m == kOkText || m.find("<Memory") != std::string::npos)
            throttlingMessages.push_back(m);
    ASSERT_EQ(5u, throttlingMessages.size());
    EXPECT_EQ(kLowText, throttlingMessages[1]);
    EXPECT_EQ(memoryStateText(true, startedAt), throttlingMessages[2]);
    EXPECT_EQ(kOkText, throttlingMessages[3]);
    EXPECT_EQ(memoryStateText(false, lastLow), throttlingMessages[4]);

    // The plugin whose masks take nothing got none of it.
    for (const Call& e : readLog(d.logOf("hog"))) EXPECT_NE("Write", e.entry);
    EXPECT_TRUE(d.stop());
}

#ifndef VRV_THROTTLING_REAL_TIME
// A receiver holds the event thread in its Write while another plugin fills
// the queue to its bound (190 MiB) with texts of 1 MiB; the memory limit is
// set above that (250 MiB), so throttling begins only when the plugin
// allocates more, with the queue full. Its notice and memory-state document
// still get into the queue (the reserve for the service's own messages) and
// reach the receiver once it lets go. They used to be refused like the flood.
TEST(DaemonThrottling, SupervisionMessagesGetThroughAFullQueue) {
    DaemonHarness d;
    d.addPlugin(SUP_LISTENER_SO, "listener");
    d.addPlugin(SUP_SILENT_SO, "hog");
    d.addPlugin(SUP_FIRST_SO, "camera");
    writeFile(d.path("core.xml"), "<Kolt><Memory Throttling=\"1\" Limit=\"262144000\"/></Kolt>");
    ASSERT_TRUE(d.start());
    std::vector<Call> log = waitForLog(
        d.logOf("listener"), [](const std::vector<Call>& l) { return memoryStateTime(l, false) > 0; });
    ASSERT_GT(memoryStateTime(log, false), 0);

    ASSERT_EQ("hold ok", d.command("listener", "hold"));
    const std::string flood = d.command("hog", "flood 1048576");
    unsigned long sent = 0;
    int status = 0;
    ASSERT_EQ(2, std::sscanf(flood.c_str(), "flood %lu %d", &sent, &status)) << flood;
    EXPECT_EQ(PE_NO_MEMORY, status) << "the queue never reached its bound";
    EXPECT_GT(sent, 150u);
    // Not throttling yet: the queue's copies are below the memory limit.
    EXPECT_EQ("video -1", d.command("camera", "video 1")) << "refused for the full queue";
    ASSERT_EQ("alloc ok", d.command("hog", "alloc 104857600"));
    // Throttling has begun: video is refused with PE_THROTTLED.
    std::string video;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        video = d.command("camera", "video 1");
    } while (video != "video 5" && std::chrono::steady_clock::now() < end);
    ASSERT_EQ("video 5", video);

    ASSERT_EQ("release ok", d.command("listener", "release"));
    log = waitForLog(d.logOf("listener"), [](const std::vector<Call>& l) {
        return hasMessage(l, kLowText) && memoryStateTime(l, true) > 0;
    });
    EXPECT_TRUE(hasMessage(log, kLowText)) << "the throttling notice was refused";
    EXPECT_GT(memoryStateTime(log, true), 0) << "the memory-state document was refused";
    ASSERT_EQ("free ok", d.command("hog", "free"));
    EXPECT_TRUE(d.stop());
}

// The wall clock set forward after the free, by more than the minute: the
// delay is time that passed, so throttling does not end (it used to end at
// the next sample, two seconds after the free).
TEST(DaemonThrottling, WallClockSetForwardDoesNotEndTheDelay) {
    if (std::string(VRV_FAKETIME_LIB).empty()) GTEST_SKIP() << "libfaketime is not installed";
    DaemonHarness d;
    d.addPlugin(SUP_LISTENER_SO, "listener");
    d.addPlugin(SUP_SILENT_SO, "hog");
    const std::string offset = d.path("faketime");
    stepClock(offset, "+0");
    ASSERT_TRUE(d.start(steppedClock(VRV_FAKETIME_LIB, offset)));
    ASSERT_EQ("alloc ok", d.command("hog", "alloc 209715200"));
    std::vector<Call> log = waitForLog(d.logOf("listener"), [](const std::vector<Call>& l) {
        return hasMessage(l, kLowText) && memoryStateTime(l, true) > 0;
    });
    ASSERT_TRUE(hasMessage(log, kLowText));
    ASSERT_EQ("free ok", d.command("hog", "free"));
    // Video is admitted again: a sample below the limit has been taken.
    ASSERT_EQ("video 0", videoOnceAdmitted(d));

    stepClock(offset, "+3600");
    log = waitForLog(d.logOf("listener"), [](const std::vector<Call>& l) { return reported(l, 3600); });
    ASSERT_TRUE(reported(log, 3600));
    // A second step: its report comes a tick after the memory sample of the
    // tick that saw the first one.
    stepClock(offset, "+3700");
    log = waitForLog(d.logOf("listener"), [](const std::vector<Call>& l) { return reported(l, 100); });
    ASSERT_TRUE(reported(log, 100));
    EXPECT_FALSE(hasMessage(log, kOkText)) << "throttling ended with a step of the wall clock";
    EXPECT_EQ(1u, memoryStateCount(log, true));
    EXPECT_TRUE(d.stop());
}
#endif

}  // namespace
