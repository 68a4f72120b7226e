// SPDX-License-Identifier: MIT
// The requester on the fake host: its request, the replies it keeps and
// releases, its cancel.
#include <algorithm>

#include "../request_reply.h"
#include "example_test.h"

namespace example_test {
namespace {

TEST(RequesterTest, AsksKeepsRepliesReleasesThemAndCancels) {
    Settings settings({{"VRV_REQUESTER_DELAY_MS", "0"},
                       {"VRV_REQUESTER_REPLIES", "3"},
                       {"VRV_REQUESTER_CANCEL_AFTER", "2"},
                       {"VRV_REQUESTER_HOLD_MS", "0"}});
    FakeHost host;
    Plugin plugin(host, EXAMPLE_REQUESTER);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.load(), 0);
    EXPECT_EQ(plugin.info().id, REQUESTER_ID);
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
        auto before = host.sentCount();
        auto delivery = plugin.write(makeEvent(RESPONDER_ID, cookie, RR_SELECT, RR_REPLY_CLASS, text));
        EXPECT_TRUE(delivery.keepData) << "reply " << k;
        ASSERT_TRUE(host.waitUntil([before](const auto& sent) {
            return sent.size() > before && std::any_of(sent.begin() + static_cast<long>(before), sent.end(),
                                                       [](const SentEvent& s) { return s.isRelease(); });
        })) << "reply "
            << k << " was not released";
    }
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
    EXPECT_GT(host.keptBuffers(), 0u);
    plugin.close();
    plugin.unload();
    EXPECT_EQ(host.keptBuffers(), 0u);
    EXPECT_TRUE(host.problems().empty()) << host.problems().front();
    EXPECT_EQ(host.sentCount(), 3u) << "three releases, no request yet";
}

// With an interval the worker sleeps until each request is due and sends
// the next one then, each with a cookie of its own; Close ends a worker
// that is waiting for its next request.
TEST(RequesterTest, RepeatsItsRequestEachInterval) {
    Settings settings({{"VRV_REQUESTER_DELAY_MS", "0"}, {"VRV_REQUESTER_INTERVAL_MS", "20"}});
    FakeHost host;
    Plugin plugin(host, EXAMPLE_REQUESTER);
    ASSERT_TRUE(plugin.ok()) << plugin.error();
    ASSERT_EQ(plugin.load(), 0);
    ASSERT_EQ(plugin.open(), 0);
    ASSERT_TRUE(host.waitForSent(3));
    plugin.close();
    plugin.unload();
    const auto sent = host.sent();
    expectWellFormed(sent);
    std::vector<uint32_t> cookies;
    for (const auto& s : sent) {
        EXPECT_TRUE(s.isRequest());
        cookies.push_back(s.event.replyCookie);
    }
    ASSERT_GE(cookies.size(), 3u);
    for (size_t i = 1; i < cookies.size(); ++i) EXPECT_EQ(cookies[i], cookies[i - 1] + 1) << "request " << i;
    EXPECT_TRUE(host.problems().empty()) << host.problems().front();
}

}  // namespace
}  // namespace example_test
