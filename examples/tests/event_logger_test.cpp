// SPDX-License-Identifier: MIT
// The event logger on the fake host: it takes what its masks select and keeps
// nothing.
#include "example_test.h"

namespace example_test {
namespace {

// Runs one check of the event logger over five kinds of event, each a row with selector flags, a
// class and the expected mask decision. For each row the library is loaded on a fresh fake host,
// its masks are queried, and it is opened, given the event and two ioctls, closed and unloaded.
// The host's own counts then show whether a buffer was kept or an event sent.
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
    EXPECT_EQ(plugin.takesWrite(c.flags, c.eventClass), c.byWrite);
    ASSERT_EQ(plugin.open(), 0);

    const std::string text = "some data";
    _PlugInEvent event = makeEvent(0x123u, 0, c.flags, c.eventClass, text);
    // The event is written directly even in rows where byWrite is false, so Write has to cope with
    // those flags too.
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
    EXPECT_EQ(host.keptBuffers(), 0u);
    EXPECT_EQ(host.sentCount(), 0u) << "the logger only listens";
}

// The row name becomes the end of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Deliveries, EventLoggerTest,
                         ::testing::Values(LoggerDelivery{"Video", PE_SELECT_1, kVideoClass, true},
                                           LoggerDelivery{"ServiceText", PE_SELECT_7, PE_TEXT_CLASS, true},
                                           LoggerDelivery{"TopBitOfClass", PE_SELECT_9, 0xFFFFFFFFu, true},
                                           LoggerDelivery{"NoSelector", PE_TARGETED, PE_XML_CLASS, false},
                                           LoggerDelivery{"ControlOnly", PE_CONTROL, 0, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace example_test
