// SPDX-License-Identifier: MIT
// The video source on the fake host: start marks after each refusal, its
// settings checked at Load.
#include "example_test.h"

namespace example_test {
namespace {

// The service's video admission, reduced to what the camera reacts to: a
// source is admitted from a start-marked event on; chosen events get chosen
// refusals, after which the source is forgotten.
struct Admission {
    bool admitted = false;
    size_t throttleAt;  // the index of the event answered PE_THROTTLED
    size_t stopAt;      // the index of the event answered PE_STOPPING
    size_t count = 0;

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

TEST(VideoSourceTest, RestartsWithAStartMarkAfterEachRefusalAndStopsOnStopping) {
    Settings settings({{"VRV_VIDEO_SOURCE_RATE", "1000"}, {"VRV_VIDEO_SOURCE_UNMARKED_START", "1"}});
    FakeHost host;
    host.answer(Admission{.throttleAt = 4, .stopAt = 8});
    Plugin plugin(host, EXAMPLE_VIDEO_SOURCE);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.load(), 0);
    EXPECT_EQ(plugin.info().id, kVideoSourceId);
    for (uint32_t mask : plugin.info().services) EXPECT_EQ(mask, 0u) << "a pure source takes nothing";
    ASSERT_EQ(plugin.open(), 0);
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

INSTANTIATE_TEST_SUITE_P(Settings, VideoSourceSettingsTest,
                         ::testing::Values(BadSetting{"RateZero", "VRV_VIDEO_SOURCE_RATE", "0"},
                                           BadSetting{"RateTooHigh", "VRV_VIDEO_SOURCE_RATE", "1001"},
                                           BadSetting{"ReportZero", "VRV_VIDEO_SOURCE_REPORT", "0"},
                                           BadSetting{"NegativeGop", "VRV_VIDEO_SOURCE_GOP", "-1"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace example_test
