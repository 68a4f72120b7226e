// SPDX-License-Identifier: MIT
// The archiver without the service: the fake host loads it, delivers records
// and a request, and checks what it sent back.
#include <gtest/gtest.h>

#include <string>

#include <vurevevuvo/fake_host.h>

namespace {

constexpr uint32_t kRecordClass = 0x01000040u;
constexpr uint32_t kQueryClass = 0x00000080u;

// One event address, flags plus class, with the answers expected for it as a write and as a
// request.
struct Route {
    const char* name;
    uint32_t flags;
    uint32_t eventClass;
    bool write;
    bool request;
};

class ArchiverRoutes : public ::testing::TestWithParam<Route> {};

// Load alone fills in the masks, so the plugin is never opened and no worker thread starts.
TEST_P(ArchiverRoutes, MasksTakeExactlyTheirClasses) {
    const Route& r = GetParam();
    vurevevuvo::FakeHost host;
    vurevevuvo::Plugin plugin(host, ARCHIVER_PLUGIN);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.load(), 0);
    EXPECT_EQ(plugin.takesWrite(r.flags, r.eventClass), r.write);
    EXPECT_EQ(plugin.takesRequest(r.flags, r.eventClass), r.request);
    plugin.unload();
}

INSTANTIATE_TEST_SUITE_P(
    Classes, ArchiverRoutes,
    ::testing::Values(Route{"Record", PE_SELECT_1, kRecordClass, true, false},
                      Route{"RecordOnOtherSelector", PE_SELECT_3, kRecordClass, false, false},
                      // a low class has the same word both ways
                      Route{"Query", PE_SELECT_2, kQueryClass, true, true},
                      Route{"QueryOnOtherSelector", PE_SELECT_1, kQueryClass, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows 20 records through the worker: each is kept by Write, then released from the other
// thread. The final list must hold 20 releases and one reply, 21 events in all.
TEST(Archiver, KeepsEveryRecordReleasesItAndAnswersTheCount) {
    vurevevuvo::FakeHost host;
    vurevevuvo::Plugin plugin(host, ARCHIVER_PLUGIN);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.load(), 0);
    ASSERT_EQ(plugin.open(), 0);
    for (int i = 0; i < 20; ++i) {
        std::string text = "record " + std::to_string(i);
        _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
        event.sourceId = 0x42;
        event.flags = PE_SELECT_1;
        event.eventClass = kRecordClass;
        event.data = text.data();
        // Counts the terminating NUL, which the archiver insists on: "record 0" has 8 characters
        // and is sent as 9 bytes.
        event.length = static_cast<uint32_t>(text.size() + 1);
        EXPECT_TRUE(plugin.write(event).keepData);
    }
    // The releases come from the worker at its own pace. Waiting for all of them fixes both the
    // count in the answer, as a record is stored before its release, and the reply's place as the
    // last event, sent[20].
    ASSERT_TRUE(host.waitForSent(20));
    // The 5 is the cookie that the reply has to carry back.
    EXPECT_EQ(plugin.read("how many?", 5), 0);
    plugin.close();
    plugin.unload();

    // Taken after close has joined the worker, so nothing more can be sent from there.
    auto sent = host.sent();
    ASSERT_EQ(sent.size(), 21u);
    for (size_t i = 0; i < 20; ++i) EXPECT_TRUE(sent[i].isRelease()) << i;
    EXPECT_TRUE(sent[20].isReply());
    EXPECT_EQ(sent[20].event.replyCookie, 5u);
    EXPECT_EQ(sent[20].text(), "archived 20");
    EXPECT_EQ(host.keptBuffers(), 0u);
    EXPECT_TRUE(host.problems().empty()) << host.problems().front();
}

}  // namespace
