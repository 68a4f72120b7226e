// SPDX-License-Identifier: MIT
// Replies: accepted only from a running request Read with a cookie, while
// the cookie is open, one reply with data at a time.
#include <gtest/gtest.h>

#include "core_run.h"
#include "status_not_written.h"

namespace kit {
namespace {

using kit::Config;

class ReplyGateTest : public CoreRun {
  protected:
    // Waits for `n` calls of the replier at `point` and returns the status
    // of the last.
    int32_t statusOf(const std::string& point, size_t n) {
        if (!waitForSends("replier.so", point, n)) return STATUS_NOT_WRITTEN;
        return sends("replier.so", point)[n - 1].status();
    }
};

// Whoever is not a running request Read with that cookie gets PE_NO_WAITER,
// with data or without.
TEST_F(ReplyGateTest, RefusedWithoutAWaiter) {
    const char* reply = "cookie=0x77 flags=0x1 class=0x2";
    install("replier.so", Config()
                              .id(0x30)
                              .acceptsRead()
                              .acceptsWrite()
                              .service(1, 0xFFFFFFFFu)
                              .ownThread(true)
                              .send("thread", std::string(reply) + " data=own")
                              .send("thread", reply)
                              // A request Read whose cookie is 0 has no waiter.
                              .send("read", std::string("match=zero ") + reply + " data=zero")
                              .send("read", std::string("match=zero ") + reply)
                              // Write runs on the event handler thread.
                              .send("write", std::string("match=poke ") + reply + " data=write")
                              .send("write", std::string("match=poke ") + reply)
                              // The start-up Read has no waiter either.
                              .send("startread", std::string(reply) + " data=startup")
                              // A running request Read with its own cookie is taken.
                              .send("read", "match=live cookie=echo flags=0x1 class=0x2 data=live")
                              .send("read", "match=live cookie=echo flags=0x1 class=0x2"));
    start();
    ASSERT_TRUE(waitForSends("replier.so", "thread", 2));
    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2), "zero"), PE_OK);
    EXPECT_EQ(send(event(0x40, PE_SELECT_1, 0x2), "poke"), PE_OK);
    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2, 0x55), "live"), PE_OK);
    ASSERT_TRUE(waitForSends("replier.so", "read", 4));
    ASSERT_TRUE(waitForSends("replier.so", "write", 2));
    for (const char* point : {"thread", "write", "startread"})
        for (const Sent& s : sends("replier.so", point)) EXPECT_EQ(s.status(), PE_NO_WAITER) << point;
    for (const Sent& s : sends("replier.so", "read")) {
        const bool live = s.begin.num("cookie") == 0x55;
        EXPECT_EQ(s.status(), live ? PE_OK : PE_NO_WAITER) << s.begin.str("bytes");
    }
    // Refused replies are never delivered; the taken one is.
    ASSERT_TRUE(waitForDeliveries("live", "replier.so", 1));
    for (const char* data : {"own", "zero", "write", "startup"})
        EXPECT_TRUE(deliveries(data).empty()) << data;
}

// A cancel closes the cookie for the running Read; a new request with the
// same cookie opens it again, also one that matches no plugin. A "cancel"
// with a source is an ordinary reply and cancels nothing.
TEST_F(ReplyGateTest, CancelAndReopen) {
    const std::string path =
        install("replier.so",
                Config()
                    .id(0x30)
                    .acceptsRead()
                    .service(1, 0xFFFFFFFFu)
                    .send("read", "cookie=echo flags=0x1 class=0x2 data=r%n gate=1 count=5 untilRefused=1"));
    start();
    const uint32_t cookie = 0x91;
    auto reply = [&](size_t n) {
        EXPECT_EQ(kit::control(path, "go"), 0);
        return statusOf("read", n);
    };
    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2, cookie), "first"), PE_OK);
    EXPECT_EQ(reply(1), PE_OK);
    EXPECT_EQ(send(event(0, PE_CANCEL, 0, cookie)), PE_OK);
    EXPECT_EQ(reply(2), PE_NO_WAITER);  // the first Read stops here

    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2, cookie), "second"), PE_OK);
    EXPECT_EQ(reply(3), PE_OK);
    // Not a command: a reply of a thread without a waiter, refused.
    EXPECT_EQ(send(event(0x44, PE_CANCEL, 0, cookie)), PE_NO_WAITER);
    EXPECT_EQ(reply(4), PE_OK);
    EXPECT_EQ(send(event(0, PE_CANCEL, 0, cookie)), PE_OK);
    EXPECT_EQ(send(event(0, PE_CANCEL, 0, cookie)), PE_OK);  // twice is once
    // Selector 2 matches no plugin: no Read, but the cookie is open again.
    EXPECT_EQ(send(event(0, PE_SELECT_2, 0x2, cookie), "nobody"), PE_OK);
    EXPECT_EQ(reply(5), PE_OK);
    EXPECT_EQ(send(event(0, PE_CANCEL, 0, cookie)), PE_OK);
    EXPECT_EQ(reply(6), PE_NO_WAITER);
    // Two request Reads ran.
    EXPECT_EQ(
        m_rec.count([](const kit::Record& r) { return r.entry() == "Read" && r.str("startup") == "0"; }), 2u);
}

// Two replies with data from one Read pass one at a time: the second
// returns only once every holder of the first reply's buffer has let it
// go. A reply without data in between is taken at once.
TEST_F(ReplyGateTest, RepliesWithDataPassOneAtATime) {
    install("replier.so", Config()
                              .id(0x30)
                              .acceptsRead()
                              .service(1, 0xFFFFFFFFu)
                              .send("read", "cookie=echo flags=0x1 class=0x2 data=one")
                              .send("read", "cookie=echo flags=0x1 class=0x3")
                              .send("read", "cookie=echo flags=0x1 class=0x2 data=two"));
    const std::string k1 = install("keeper1.so", Config()
                                                     .id(PE_FIRST_PLUGIN_ID)
                                                     .acceptsWrite()
                                                     .service(1, 0xFFFFFFFFu)
                                                     .keep("write")
                                                     .release("never"));
    const std::string k2 =
        install("keeper2.so",
                Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu).keep("write").release("never"));
    start();
    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2, 0x42), "ask"), PE_OK);
    ASSERT_TRUE(waitForSends("replier.so", "read", 2));
    EXPECT_EQ(sends("replier.so", "read")[0].status(), PE_OK);
    EXPECT_EQ(sends("replier.so", "read")[1].status(), PE_OK);
    // Both keepers have the first reply, and the reply without data was
    // delivered behind it.
    ASSERT_TRUE(waitUntil([&](const std::vector<kit::Record>& records) {
        return kit::select(records, [](const kit::Record& r) {
                   return r.entry() == "Write" && r.num("class") == 3;
               }).size() == 2;
    }));
    // The second reply has been sent: its thread is the one to watch.
    long replierTid = 0;
    ASSERT_TRUE(waitUntil([&](const std::vector<kit::Record>& records) {
        const auto begun = kit::select(records, [](const kit::Record& r) {
            return r.plugin() == "replier.so" && r.entry() == "Send" && r.str("phase") == "begin" &&
                   r.str("bytes") == "two";
        });
        if (begun.size() == 1) replierTid = static_cast<long>(begun[0].num("tid"));
        return begun.size() == 1;
    }));
    // Parked inside FlatPluginEvent while both keep the first reply, and
    // still once keeper1 has let it go (the release ran on this thread).
    ASSERT_TRUE(kit::waitUntilAsleep(replierTid));
    EXPECT_EQ(sends("replier.so", "read")[2].end.fields.size(), 0u)
        << "second reply passed while both keep the first";
    ASSERT_EQ(kit::control(k1, "release"), 0);
    ASSERT_TRUE(kit::waitUntilAsleep(replierTid));
    EXPECT_EQ(sends("replier.so", "read")[2].end.fields.size(), 0u)
        << "second reply passed while keeper2 keeps the first";
    ASSERT_EQ(kit::control(k2, "release"), 0);
    ASSERT_TRUE(waitForSends("replier.so", "read", 3));
    const std::vector<Sent> replies = sends("replier.so", "read");
    EXPECT_EQ(replies[2].status(), PE_OK);
    const std::vector<Sent> lastRelease = sends("keeper2.so", "release");
    // The control command gives back all it keeps, which may already
    // include the second reply; the first release is the one of "one".
    ASSERT_GE(lastRelease.size(), 1u);
    EXPECT_GT(replies[2].end.order, lastRelease[0].begin.order);
    const std::vector<Sent> firstRelease = sends("keeper1.so", "release");
    ASSERT_GE(firstRelease.size(), 1u);
    EXPECT_GT(replies[2].end.order, firstRelease[0].begin.order);
    ASSERT_TRUE(waitForDeliveries("two", "keeper2.so", 1));
}

// A reply waiting at the gate when the core stops is let go with
// PE_STOPPING and never delivered.
TEST_F(ReplyGateTest, ReplyWaitingAtStopIsRefused) {
    install("replier.so", Config()
                              .id(0x30)
                              .acceptsRead()
                              .service(1, 0xFFFFFFFFu)
                              .send("read", "cookie=echo flags=0x1 class=0x2 data=one")
                              .send("read", "cookie=echo flags=0x1 class=0x2 data=two"));
    install("keeper.so",
            Config().id(0x20).acceptsWrite().service(1, 0xFFFFFFFFu).keep("write").release("never"));
    start();
    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2, 0x42), "ask"), PE_OK);
    ASSERT_TRUE(waitForDeliveries("one", "keeper.so", 1));
    ASSERT_TRUE(waitUntil([&](const std::vector<kit::Record>& records) {
        return kit::select(records, [](const kit::Record& r) {
                   return r.entry() == "Send" && r.str("phase") == "begin" && r.str("bytes") == "two";
               }).size() == 1;
    }));
    stop();
    const std::vector<Sent> replies = sends("replier.so", "read");
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[1].status(), PE_STOPPING);
    EXPECT_TRUE(deliveries("two").empty());
}

}  // namespace
}  // namespace kit
