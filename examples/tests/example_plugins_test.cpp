// SPDX-License-Identifier: MIT
// The example plugins against the SDK's fake host: each .so is loaded as the
// service loads it, driven through its entry points, and what it sends is
// checked against the rules of the boundary.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <vurevevuvo/fake_host.h>

#include "../request_reply.h"

namespace {

using vurevevuvo::FakeHost;
using vurevevuvo::Plugin;
using vurevevuvo::SentEvent;

// Drives four example libraries, one per test, through load, open, events or reads, close and
// unload, with a fake host standing in for the service. The host answers what a plugin sends, by a
// chosen rule where a test sets one, and records each event with its status and thread. Most
// checks read that record after unload, when nothing more can be added to it. Settings reach a
// plugin through environment variables, so these must be in place before it is loaded.
constexpr uint32_t kVideoSourceId = 0x00010001u;
constexpr uint32_t kVideoClass = PE_VIDEO_CLASS | 0x1u;

// Sets the environment variables a plugin reads its settings from while the
// test runs, and removes them after.
class Settings {
  public:
    // The pairs are copied into the object because the destructor needs the names again. The last
    // argument of setenv makes the test's value replace one that is already set.
    explicit Settings(std::initializer_list<std::pair<std::string, std::string>> values) : m_values(values) {
        for (const auto& [name, value] : m_values) setenv(name.c_str(), value.c_str(), 1);
    }
    // The names are unset, not put back to an earlier value, so the next test starts from the
    // plugin's own defaults.
    ~Settings() {
        for (const auto& entry : m_values) unsetenv(entry.first.c_str());
    }

  private:
    std::vector<std::pair<std::string, std::string>> m_values;
};

// The event only points at the characters of text, so the string must outlive each use of the
// event. The cast is needed because the data field is not const, and the length leaves out the
// terminator: "some data" gives 9.
_PlugInEvent makeEvent(uint32_t sourceId, uint32_t cookie, uint32_t flags, uint32_t eventClass,
                       const std::string& text) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.sourceId = sourceId;
    event.replyCookie = cookie;
    event.flags = flags;
    event.eventClass = eventClass;
    event.data = const_cast<char*>(text.data());
    event.length = static_cast<uint32_t>(text.size());
    return event;
}

// Every record a plugin sends is a whole, initialised _PlugInEvent.
void expectWellFormed(const std::vector<SentEvent>& sent) {
    for (const auto& s : sent) {
        EXPECT_EQ(s.event.size, sizeof(_PlugInEvent));
        EXPECT_EQ(s.event.version, 1u);
    }
}

// ---- event_logger ----------------------------------------------------------

struct LoggerDelivery {
    const char* name;
    uint32_t flags;
    uint32_t eventClass;
    bool byWrite;  // the service would deliver it by Write
};

class EventLoggerTest : public ::testing::TestWithParam<LoggerDelivery> {};

TEST_P(EventLoggerTest, TakesEveryEventThatSelectsAMaskAndKeepsNothing) {
    const auto& c = GetParam();
    FakeHost host;
    Plugin plugin(host, EXAMPLE_EVENT_LOGGER);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.load(), 0);
    ASSERT_TRUE(plugin.accepted());
    EXPECT_EQ(plugin.info().id, PE_FIRST_PLUGIN_ID);
    // This asks only what the masks would select. The event is still written below in every row,
    // so Write is also tried with flags the masks do not match.
    EXPECT_EQ(plugin.takesWrite(c.flags, c.eventClass), c.byWrite);
    ASSERT_EQ(plugin.open(), 0);

    const std::string text = "some data";
    _PlugInEvent event = makeEvent(0x123u, 0, c.flags, c.eventClass, text);
    auto write = plugin.write(event);
    EXPECT_EQ(write.result, 0);
    EXPECT_FALSE(write.keepData);
    for (uint32_t request : {PE_IOCTL_TARGETED, PE_IOCTL_CONTROL}) {
        auto ioctl = plugin.ioctl(request, text.data(), static_cast<uint32_t>(text.size()));
        EXPECT_EQ(ioctl.result, 0);
        EXPECT_FALSE(ioctl.keepData);
    }
    EXPECT_EQ(plugin.close(), 0);
    EXPECT_EQ(plugin.unload(), 0);
    // Checked after unload, so a buffer still held at that point would show up as a nonzero count.
    EXPECT_EQ(host.keptBuffers(), 0u);
    EXPECT_EQ(host.sentCount(), 0u) << "the logger only listens";
}

// The first three rows carry a selector flag and expect delivery by Write; the last two carry none
// and expect no match. The row name ends up in the test name, so it must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Deliveries, EventLoggerTest,
                         ::testing::Values(LoggerDelivery{"Video", PE_SELECT_1, kVideoClass, true},
                                           LoggerDelivery{"ServiceText", PE_SELECT_7, PE_TEXT_CLASS, true},
                                           LoggerDelivery{"TopBitOfClass", PE_SELECT_9, 0xFFFFFFFFu, true},
                                           LoggerDelivery{"NoSelector", PE_TARGETED, PE_XML_CLASS, false},
                                           LoggerDelivery{"ControlOnly", PE_CONTROL, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- video_source ----------------------------------------------------------

// The service's video admission, reduced to what the camera reacts to: a
// source is admitted from a start-marked event on; chosen events get chosen
// refusals, after which the source is forgotten.
struct Admission {
    bool admitted = false;
    size_t throttleAt;  // the index of the event answered PE_THROTTLED
    size_t stopAt;      // the index of the event answered PE_STOPPING
    // Counts the events seen so far; its value before the increment is the index of the current
    // event, starting at 0.
    size_t count = 0;

    // Stopping is tested before throttling, so it wins if both indexes are equal. After a
    // throttle, events get PE_NOT_ADMITTED until one with a start mark arrives, and that event is
    // itself answered PE_OK.
    int32_t operator()(const SentEvent& s) {
        size_t index = count++;
        if (index == stopAt) return PE_STOPPING;
        if (index == throttleAt) {
            admitted = false;
            return PE_THROTTLED;
        }
        if (s.event.startMark == PE_START_MARK) admitted = true;
        return admitted ? PE_OK : PE_NOT_ADMITTED;
    }
};

// With throttleAt 4 and stopAt 8 the expected run is: event 0 unmarked and not admitted, 1 marked
// and accepted, 2 and 3 accepted, 4 throttled, 5 marked and accepted, 6 and 7 accepted, 8
// stopping. That makes nine events in all.
TEST(VideoSourceTest, RestartsWithAStartMarkAfterEachRefusalAndStopsOnStopping) {
    // Declared before the host and the plugin, so it is destroyed after them and the variables
    // stay set for the plugin's whole life.
    Settings settings({{"VRV_VIDEO_SOURCE_RATE", "1000"}, {"VRV_VIDEO_SOURCE_UNMARKED_START", "1"}});
    FakeHost host;
    host.answer(Admission{.throttleAt = 4, .stopAt = 8});
    Plugin plugin(host, EXAMPLE_VIDEO_SOURCE);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.load(), 0);
    EXPECT_EQ(plugin.info().id, kVideoSourceId);
    for (uint32_t mask : plugin.info().services) EXPECT_EQ(mask, 0u) << "a pure source takes nothing";
    ASSERT_EQ(plugin.open(), 0);
    // The ninth event is the one answered PE_STOPPING. Closing earlier could cut the sequence
    // short and fail the count below.
    ASSERT_TRUE(host.waitForSent(9));
    plugin.close();
    plugin.unload();

    auto sent = host.sent();
    expectWellFormed(sent);
    ASSERT_EQ(sent.size(), 9u) << "nothing may follow PE_STOPPING";
    for (size_t i = 0; i < sent.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(sent[i].event.sourceId, kVideoSourceId);
        EXPECT_EQ(sent[i].event.flags, PE_SELECT_1);
        EXPECT_EQ(sent[i].event.eventClass, kVideoClass);
        // The numbering goes on across refusals: a refused frame is not sent again under the same
        // number, and a restart does not go back to 1.
        EXPECT_EQ(sent[i].text(), "frame " + std::to_string(i + 1));
    }
    // unmarked first frame, refused; then a start mark
    EXPECT_EQ(sent[0].event.startMark, 0);
    EXPECT_EQ(sent[0].status, PE_NOT_ADMITTED);
    EXPECT_EQ(sent[1].event.startMark, PE_START_MARK);
    EXPECT_EQ(sent[1].status, PE_OK);
    EXPECT_EQ(sent[2].event.startMark, 0);
    // throttled: the next frame carries a start mark again
    EXPECT_EQ(sent[4].status, PE_THROTTLED);
    EXPECT_EQ(sent[5].event.startMark, PE_START_MARK);
    EXPECT_EQ(sent[5].status, PE_OK);
    EXPECT_EQ(sent[8].status, PE_STOPPING);
}

struct BadSetting {
    const char* name;
    const char* variable;
    const char* value;
};

class VideoSourceSettingsTest : public ::testing::TestWithParam<BadSetting> {};

// A value out of range must make Load fail and report an error in its output record, before a
// single event is sent.
TEST_P(VideoSourceSettingsTest, RefusesTheLoad) {
    Settings settings({{GetParam().variable, GetParam().value}});
    FakeHost host;
    Plugin plugin(host, EXAMPLE_VIDEO_SOURCE);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    EXPECT_NE(plugin.load(), 0);
    EXPECT_NE(plugin.info().error, 0);
    EXPECT_FALSE(plugin.accepted());
    EXPECT_EQ(host.sentCount(), 0u);
}

// Each row lies just outside its range. The rate 1001 is one above the 1000 that the restart test
// loads with.
INSTANTIATE_TEST_SUITE_P(Settings, VideoSourceSettingsTest,
                         ::testing::Values(BadSetting{"RateZero", "VRV_VIDEO_SOURCE_RATE", "0"},
                                           BadSetting{"RateTooHigh", "VRV_VIDEO_SOURCE_RATE", "1001"},
                                           BadSetting{"ReportZero", "VRV_VIDEO_SOURCE_REPORT", "0"},
                                           BadSetting{"NegativeGop", "VRV_VIDEO_SOURCE_GOP", "-1"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- requester -------------------------------------------------------------

TEST(RequesterTest, AsksKeepsRepliesReleasesThemAndCancels) {
    // Three replies are asked for but the cancel is due after two, so the request is cancelled
    // while a reply is still outstanding. The zero delay and hold times keep the test short.
    Settings settings({{"VRV_REQUESTER_DELAY_MS", "0"},
                       {"VRV_REQUESTER_REPLIES", "3"},
                       {"VRV_REQUESTER_CANCEL_AFTER", "2"},
                       {"VRV_REQUESTER_HOLD_MS", "0"}});
    FakeHost host;
    Plugin plugin(host, EXAMPLE_REQUESTER);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.load(), 0);
    EXPECT_EQ(plugin.info().id, REQUESTER_ID);
    // Selector and class must both match: the right selector with the request class is refused,
    // and so is the reply class on another selector.
    EXPECT_TRUE(plugin.takesWrite(RR_SELECT, RR_REPLY_CLASS));
    EXPECT_FALSE(plugin.takesWrite(RR_SELECT, RR_REQUEST_CLASS));
    EXPECT_FALSE(plugin.takesWrite(PE_SELECT_1, RR_REPLY_CLASS));
    EXPECT_EQ(plugin.info().watchdogServices, 1u) << "closed before the responder";
    ASSERT_EQ(plugin.open(), 0);

    // The request: sourceId 0, a cookie, the selector and class the
    // responder takes.
    ASSERT_TRUE(host.waitForSent(1));
    const SentEvent request = host.sent()[0];
    EXPECT_TRUE(request.isRequest());
    EXPECT_NE(request.event.replyCookie, 0u);
    EXPECT_EQ(request.event.flags, RR_SELECT);
    EXPECT_EQ(request.event.eventClass, RR_REQUEST_CLASS);
    EXPECT_EQ(request.text(), "send 3 replies");
    const uint32_t cookie = request.event.replyCookie;

    // Two replies by Write: each kept, then released by the worker; after
    // the second the request is cancelled.
    std::vector<const void*> buffers;
    for (int k = 1; k <= 2; ++k) {
        const std::string text = "reply " + std::to_string(k) + " of 3";
        // Taken before the write, because the release comes from another thread and may be
        // recorded before write returns. Searching from this index also stops the second round
        // from accepting the first round's release.
        auto before = host.sentCount();
        auto delivery = plugin.write(makeEvent(RESPONDER_ID, cookie, RR_SELECT, RR_REPLY_CLASS, text));
        EXPECT_TRUE(delivery.keepData) << "reply " << k;
        ASSERT_TRUE(host.waitUntil([before](const auto& sent) {
            return sent.size() > before && std::any_of(sent.begin() + static_cast<long>(before), sent.end(),
                                                       [](const SentEvent& s) { return s.isRelease(); });
        })) << "reply "
            << k << " was not released";
    }
    // Waits for the cancel before closing, so that it is seen as a result of the second reply and
    // not of the shutdown.
    ASSERT_TRUE(host.waitUntil([](const auto& sent) {
        return std::any_of(sent.begin(), sent.end(), [](const SentEvent& s) { return s.isCancel(); });
    }));
    plugin.close();
    plugin.unload();

    auto sent = host.sent();
    expectWellFormed(sent);
    size_t releases = 0;
    for (const auto& s : sent) {
        if (s.isRelease()) {
            ++releases;
            EXPECT_EQ(s.event.sourceId, REQUESTER_ID) << "a release names the holder";
        }
        if (s.isCancel()) {
            EXPECT_EQ(s.event.replyCookie, cookie);
        }
    }
    EXPECT_EQ(releases, 2u);
    EXPECT_EQ(host.keptBuffers(), 0u);
    EXPECT_TRUE(host.problems().empty()) << host.problems().front();
}

TEST(RequesterTest, CloseReleasesEveryBufferStillKept) {
    // The delay of 600000 ms, ten minutes, keeps the request from being sent during the test, so
    // the releases are the only events expected.
    Settings settings({{"VRV_REQUESTER_DELAY_MS", "600000"}, {"VRV_REQUESTER_HOLD_MS", "200"}});
    FakeHost host;
    Plugin plugin(host, EXAMPLE_REQUESTER);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.load(), 0);
    ASSERT_EQ(plugin.open(), 0);
    for (int k = 1; k <= 3; ++k) {
        auto delivery = plugin.write(makeEvent(RESPONDER_ID, 77, RR_SELECT, RR_REPLY_CLASS, "kept"));
        EXPECT_TRUE(delivery.keepData);
    }
    // Relies on the 200 ms hold: the check has to run before the kept buffers have all been
    // released, to show that close had something left to give back.
    EXPECT_GT(host.keptBuffers(), 0u);
    plugin.close();
    plugin.unload();
    EXPECT_EQ(host.keptBuffers(), 0u);
    EXPECT_TRUE(host.problems().empty()) << host.problems().front();
    EXPECT_EQ(host.sentCount(), 3u) << "three releases, no request yet";
}

// ---- responder -------------------------------------------------------------

struct ReadCase {
    const char* name;
    const char* data;  // null: no request data
    uint32_t cookie;
    // Counts from 0, so 2 means the first two replies are accepted and the third is refused. A
    // value of 100 is beyond the replies of any row and means no refusal.
    size_t refuseFrom;  // replies from this index on are answered PE_NO_WAITER
    size_t replies;     // replies expected
};

class ResponderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ResponderTest, RepliesFromTheReadsThreadUntilRefused) {
    const auto& c = GetParam();
    FakeHost host;
    // The host's answer rule refers to this counter, which must therefore outlive the plugin;
    // being declared before it ensures that.
    size_t answered = 0;
    host.answer(
        [&answered, &c](const SentEvent&) { return answered++ >= c.refuseFrom ? PE_NO_WAITER : PE_OK; });
    Plugin plugin(host, EXAMPLE_RESPONDER);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.load(), 0);
    EXPECT_EQ(plugin.info().id, RESPONDER_ID);
    EXPECT_TRUE(plugin.takesRequest(RR_SELECT, RR_REQUEST_CLASS));
    EXPECT_FALSE(plugin.takesRequest(PE_SELECT_1, RR_REQUEST_CLASS));
    EXPECT_FALSE(plugin.takesWrite(RR_SELECT, RR_REQUEST_CLASS)) << "no acceptsWrite";
    EXPECT_FALSE(plugin.has(PLUGIN_ENTRY_OPEN));
    // The responder exports no Open, so the call reports a missing entry point instead of a result
    // from the library.
    EXPECT_EQ(plugin.open(), Plugin::kMissing);

    std::thread::id readThread;
    // The Read runs on a thread of its own so that its ID differs from the test's thread, which
    // makes the thread check on each reply meaningful.
    std::thread call([&] {
        readThread = std::this_thread::get_id();
        if (c.data != nullptr) {
            plugin.read(std::string(c.data), c.cookie);
        } else {
            plugin.read(nullptr, 0, c.cookie);
        }
    });
    // After the join readThread can be read without a race, and no Read is still running, so Close
    // has nothing to wait for.
    call.join();
    plugin.close();
    plugin.unload();

    auto sent = host.sent();
    expectWellFormed(sent);
    // The host records refused replies too, so a run cancelled after two has three entries: two
    // accepted and the one that was refused.
    ASSERT_EQ(sent.size(), c.replies);
    for (size_t k = 0; k < sent.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(sent[k].isReply());
        EXPECT_EQ(sent[k].thread, readThread) << "a reply comes from the Read's own thread";
        EXPECT_EQ(sent[k].event.sourceId, RESPONDER_ID);
        EXPECT_EQ(sent[k].event.replyCookie, c.cookie);
        EXPECT_EQ(sent[k].event.flags, RR_SELECT);
        EXPECT_EQ(sent[k].event.eventClass, RR_REPLY_CLASS);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. For k = 0 the text must begin with "reply 1 of "; the total after it is not
        // compared.
        EXPECT_EQ(sent[k].text().rfind("reply " + std::to_string(k + 1) + " of ", 0), 0u) << sent[k].text();
    }
}

// A missing request text falls back to three replies, while a zero cookie gives none, even when
// the text asks for four.
INSTANTIATE_TEST_SUITE_P(Reads, ResponderTest,
                         ::testing::Values(ReadCase{"AllAnswered", "send 4 replies", 9, 100, 4},
                                           ReadCase{"CancelledAfterTwo", "send 4 replies", 9, 2, 3},
                                           ReadCase{"NoDataMeansThree", nullptr, 5, 100, 3},
                                           ReadCase{"StartUpRead", nullptr, 0, 100, 0},
                                           ReadCase{"RequestWithoutCookie", "send 4 replies", 0, 100, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
