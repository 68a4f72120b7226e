// SPDX-License-Identifier: MIT
// The responder on the fake host: replies from the Read's own thread until
// one is refused.
#include <thread>

#include "../request_reply.h"
#include "example_test.h"

namespace example_test {
namespace {

// One Read and what must come of it. A refused reply still counts in replies, because the host
// records each event whatever status it gives: with refuseFrom 2, indexes 0 and 1 get PE_OK, index
// 2 gets PE_NO_WAITER, and 3 replies are expected.
struct ReadCase {
    const char* name;
    const char* data;  // null: no request data
    uint32_t cookie;
    size_t refuseFrom;  // replies from this index on are answered PE_NO_WAITER
    size_t replies;     // replies expected
};

class ResponderTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ResponderTest, RepliesFromTheReadsThreadUntilRefused) {
    const auto& c = GetParam();
    FakeHost host;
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
    EXPECT_EQ(plugin.open(), Plugin::kMissing);

    std::thread::id readThread;
    // The Read runs on a thread of its own, so that a reply sent from the test's thread or from
    // one the plugin started would show a different thread ID.
    std::thread call([&] {
        readThread = std::this_thread::get_id();
        if (c.data != nullptr) {
            plugin.read(std::string(c.data), c.cookie);
        } else {
            // A std::string cannot be built from a null pointer, so the case without data takes
            // the pointer overload.
            plugin.read(nullptr, 0, c.cookie);
        }
    });
    // After the join, readThread can be read here without a lock, and the Read has returned before
    // Close.
    call.join();
    plugin.close();
    plugin.unload();

    auto sent = host.sent();
    expectWellFormed(sent);
    ASSERT_EQ(sent.size(), c.replies);
    for (size_t k = 0; k < sent.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(sent[k].isReply());
        EXPECT_EQ(sent[k].thread, readThread) << "a reply comes from the Read's own thread";
        EXPECT_EQ(sent[k].event.sourceId, RESPONDER_ID);
        EXPECT_EQ(sent[k].event.replyCookie, c.cookie);
        EXPECT_EQ(sent[k].event.flags, RR_SELECT);
        EXPECT_EQ(sent[k].event.eventClass, RR_REPLY_CLASS);
        // rfind from position 0 can match only at the start, so this checks the prefix and leaves
        // the total open.
        EXPECT_EQ(sent[k].text().rfind("reply " + std::to_string(k + 1) + " of ", 0), 0u) << sent[k].text();
    }
}

// A refuseFrom of 100 lies beyond the replies of each row that uses it, so nothing is refused
// there. The rows with cookie 0 expect no reply, with or without data.
INSTANTIATE_TEST_SUITE_P(Reads, ResponderTest,
                         ::testing::Values(ReadCase{"AllAnswered", "send 4 replies", 9, 100, 4},
                                           ReadCase{"CancelledAfterTwo", "send 4 replies", 9, 2, 3},
                                           ReadCase{"NoDataMeansThree", nullptr, 5, 100, 3},
                                           ReadCase{"StartUpRead", nullptr, 0, 100, 0},
                                           ReadCase{"RequestWithoutCookie", "send 4 replies", 0, 100, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace example_test
