// SPDX-License-Identifier: MIT
// Memory throttling in the running service: a plugin that allocates 200 MiB
// makes it throttle video, and the end comes a minute after the memory is
// freed. In the suite the minute passes at once for the daemon alone:
// libfaketime steps its clock, by half a minute (too little) and then past
// the minute. The soak run waits the minute in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <regex>

#include "daemon_harness.h"

using namespace kit;

namespace {

bool hasMessage(const std::vector<Entry>& log, const std::string& text) {
    for (const std::string& m : coreMessages(log))
        if (m == text) return true;
    return false;
}

// The "Time" of the last memory-state document with this throttling value.
long memoryStateTime(const std::vector<Entry>& log, bool throttling) {
    const std::regex pattern(std::string("Throttling=\"") + (throttling ? "1" : "0") +
                             "\" Time=\"(-?[0-9]+)\"");
    long time = -1;
    for (const Entry& e : log) {
        std::smatch m;
        if (isMemoryState(e) && std::regex_search(e.data, m, pattern)) time = std::stol(m[1]);
    }
    return time;
}

#ifndef VRV_THROTTLING_REAL_TIME
// Where the reports of the test's steps of the clock (each about half a
// minute; a busy machine may add a report of a second or two of its own)
// stand among the core's messages.
std::vector<size_t> jumpReports(const std::vector<std::string>& messages) {
    const std::string prefix = "system time changed by ";
    std::vector<size_t> at;
    for (size_t i = 0; i < messages.size(); ++i)
        if (messages[i].starts_with(prefix) && std::atoi(messages[i].c_str() + prefix.size()) >= 20)
            at.push_back(i);
    return at;
}
#endif

// How many memory-state documents with this throttling value came.
size_t memoryStateCount(const std::vector<Entry>& log, bool throttling) {
    const std::string value = std::string("Throttling=\"") + (throttling ? "1" : "0") + "\"";
    size_t n = 0;
    for (const Entry& e : log)
        if (isMemoryState(e) && e.data.find(value) != std::string::npos) ++n;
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
#ifdef VRV_THROTTLING_REAL_TIME
    ASSERT_TRUE(d.start());
#else
    if (std::string(VRV_FAKETIME_LIB).empty()) GTEST_SKIP() << "libfaketime is not installed";
    const std::string offset = d.path("faketime");
    writeFile(offset, "+0\n");
    ASSERT_TRUE(d.start(steppedClock(VRV_FAKETIME_LIB, offset)));
#endif

    // The first tick: the state before any sample.
    std::vector<Entry> log = waitForLog(
        d.logOf("listener"), [](const std::vector<Entry>& l) { return memoryStateTime(l, false) > 0; });
    ASSERT_GT(memoryStateTime(log, false), 0) << "no memory-state document at the first tick";

    EXPECT_EQ("video 0", d.command("camera", "video 1"));  // start mark: admitted
    EXPECT_EQ("video 0", d.command("camera", "video 0"));

    ASSERT_EQ("alloc ok", d.command("hog", "alloc 209715200"));
    log = waitForLog(d.logOf("listener"), [](const std::vector<Entry>& l) {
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
    std::string probe;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
        probe = d.command("listener", "video 1");
    } while (probe == "video 5" && std::chrono::steady_clock::now() < end);
    EXPECT_EQ("video 0", probe);
    EXPECT_EQ("video 3", d.command("camera", "video 0"));  // PE_NOT_ADMITTED
    EXPECT_EQ("video 0", d.command("camera", "video 1"));
    EXPECT_EQ("video 0", d.command("camera", "video 0"));
    EXPECT_FALSE(hasMessage(readLog(d.logOf("listener")), kOkText)) << "ended without the delay";

    // The end text, and the end document that follows it (the first tick's
    // document was the first with "Throttling" 0).
    const auto ended = [](const std::vector<Entry>& l) {
        return hasMessage(l, kOkText) && memoryStateCount(l, false) >= 2;
    };
#ifdef VRV_THROTTLING_REAL_TIME
    log = waitForLog(d.logOf("listener"), ended, std::chrono::seconds(120));
    ASSERT_TRUE(hasMessage(log, kOkText));
    const time_t endedAt = time(nullptr);
#else
    // The tick that first reads the stepped clock reports the jump; had it
    // ended throttling, the end would follow that report at once.
    writeFile(offset, "+30\n");
    log = waitForLog(d.logOf("listener"),
                     [](const std::vector<Entry>& l) { return !jumpReports(coreMessages(l)).empty(); });
    ASSERT_FALSE(jumpReports(coreMessages(log)).empty());
    writeFile(offset, "+61\n");
    log = waitForLog(d.logOf("listener"), ended);
    ASSERT_TRUE(hasMessage(log, kOkText));
    const time_t endedAt = time(nullptr) + 61;
    const std::vector<std::string> messages = coreMessages(log);
    const std::vector<size_t> jumps = jumpReports(messages);
    ASSERT_EQ(jumps.size(), 2u);
    EXPECT_GT(std::find(messages.begin(), messages.end(), kOkText) - messages.begin(),
              static_cast<long>(jumps[1]))
        << "ended half a minute after the free";
#endif
    const long lastLow = memoryStateTime(log, false);
    // The end document names the latest low sample, which was before the free.
    EXPECT_GE(lastLow, startedAt);
    EXPECT_LE(lastLow, static_cast<long>(freedAt) + 1);
    EXPECT_GE(static_cast<long>(endedAt) - lastLow, 60);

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
    for (const Entry& e : readLog(d.logOf("hog"))) EXPECT_NE('W', e.kind);
    EXPECT_TRUE(d.stop());
}

}  // namespace
