// SPDX-License-Identifier: MIT
// Replies: accepted only from a running request Read with a cookie, while
// the cookie is open, one reply with data at a time.
#include <gtest/gtest.h>

#include <thread>

#include "core_run.h"
#include "kit.h"
#include "status_not_written.h"

namespace kit {
namespace {

class ReplyGateTest : public CoreRun {
  protected:
    // A replier that takes requests and events by selector 1.
    Plugin& addReplier() {
        Plugin& replier = add("replier.so", 0x30);
        replier.acceptsRead = true;
        replier.services[0] = 0xFFFFFFFFu;
        return replier;
    }
    // A plugin that keeps every buffer it gets by Write until the test gives
    // them back.
    Plugin& addKeeper(const std::string& name, uint32_t id) {
        Plugin& keeper = add(name, id);
        keeper.acceptsWrite = true;
        keeper.services[0] = 0xFFFFFFFFu;
        keeper.deliver = [](const Call& c) { return c.entry == "Write" && c.data != nullptr; };
        return keeper;
    }
    // Gives back everything `keeper` got by Write.
    static void releaseAll(const Plugin& keeper) {
        for (const Call& c : keeper.deliveries())
            if (c.entry == "Write" && c.data != nullptr) keeper.release(c.data);
    }
    // The replies the replier sent from its Reads.
    std::vector<Sending> replies() const { return journal.sends("replier.so", "Read"); }
};

// Whoever is not a running request Read with that cookie gets PE_NO_WAITER,
// with data or without.
TEST_F(ReplyGateTest, RefusedWithoutAWaiter) {
    Plugin& replier = addReplier();
    replier.acceptsWrite = true;
    // Replies with the cookie 0x77, with data and without.
    auto reply = [&replier](const std::string& data) {
        replier.send(replier.event(0x1, 0x2, 0x77), data);
        replier.send(replier.event(0x1, 0x2, 0x77));
    };
    std::thread own;
    replier.open = [&] {
        own = std::thread([&] { reply("own"); });
        return 0;
    };
    replier.close = [&] { own.join(); };
    replier.read = [&](const PlugInReadIn& in) {
        const std::string request(static_cast<const char*>(in.data), in.data != nullptr ? in.length : 0);
        if (in.replyCookie == 0 && in.data == nullptr) {
            // The start-up Read has no waiter either.
            replier.send(replier.event(0x1, 0x2, 0x77), "startup");
        } else if (request == "zero") {
            // A request Read whose cookie is 0 has no waiter.
            reply("zero");
        } else if (request == "live") {
            // A running request Read with its own cookie is taken.
            replier.send(replier.event(0x1, 0x2, in.replyCookie), "live");
            replier.send(replier.event(0x1, 0x2, in.replyCookie));
        }
    };
    // Write runs on the event handler thread.
    replier.deliver = [&](const Call& c) {
        if (c.bytes == "poke") reply("write");
        return false;
    };
    const auto running = start();
    ASSERT_TRUE(journal.waitForSent("replier.so", "", 2));
    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2), "zero"), PE_OK);
    EXPECT_EQ(send(event(0x40, PE_SELECT_1, 0x2), "poke"), PE_OK);
    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2, 0x55), "live"), PE_OK);
    ASSERT_TRUE(journal.waitForSent("replier.so", "Read", 5));
    ASSERT_TRUE(journal.waitForSent("replier.so", "Write", 2));
    for (const char* in : {"", "Write"})
        for (const Sending& s : journal.sends("replier.so", in))
            EXPECT_EQ(s.status(), PE_NO_WAITER) << s.send.bytes;
    for (const Sending& s : replies()) {
        const bool live = s.send.cookie == 0x55;
        EXPECT_EQ(s.status(), live ? PE_OK : PE_NO_WAITER) << s.send.bytes;
    }
    // Refused replies are never delivered; the taken one is.
    ASSERT_TRUE(journal.waitForDeliveries("live", "replier.so", 1));
    for (const char* data : {"own", "zero", "write", "startup"})
        EXPECT_TRUE(journal.deliveries(data).empty()) << data;
}

// A cancel closes the cookie for the running Read; a new request with the
// same cookie opens it again, also one that matches no plugin. A "cancel"
// with a source is an ordinary reply and cancels nothing.
TEST_F(ReplyGateTest, CancelAndReopen) {
    // Each request Read replies up to five times, each time the test lets
    // it, and stops at the first refusal.
    Plugin& replier = addReplier();
    Gate gate;
    int serial = 0;
    replier.read = [&](const PlugInReadIn& in) {
        if (in.replyCookie == 0) return;
        for (int i = 0; i < 5 && gate.pass(); ++i)
            if (replier.send(replier.event(0x1, 0x2, in.replyCookie), "r" + std::to_string(serial++)) !=
                PE_OK)
                return;
    };
    replier.close = [&gate] { gate.shut(); };
    const auto running = start();
    const uint32_t cookie = 0x91;
    auto reply = [&](size_t n) {
        gate.open();
        if (!journal.waitForSent("replier.so", "Read", n)) return STATUS_NOT_WRITTEN;
        return replies()[n - 1].status();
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
    EXPECT_EQ(journal.count([](const Call& c) { return c.entry == "Read" && !c.startup; }), 2u);
}

// Two replies with data from one Read pass one at a time: the second
// returns only once every holder of the first reply's buffer has let it
// go. A reply without data in between is taken at once.
TEST_F(ReplyGateTest, RepliesWithDataPassOneAtATime) {
    Plugin& replier = addReplier();
    replier.read = [&replier](const PlugInReadIn& in) {
        if (in.replyCookie == 0) return;
        replier.send(replier.event(0x1, 0x2, in.replyCookie), "one");
        replier.send(replier.event(0x1, 0x3, in.replyCookie));
        replier.send(replier.event(0x1, 0x2, in.replyCookie), "two");
    };
    const Plugin& keeper1 = addKeeper("keeper1.so", PE_FIRST_PLUGIN_ID);
    const Plugin& keeper2 = addKeeper("keeper2.so", 0x20);
    const auto running = start();
    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2, 0x42), "ask"), PE_OK);
    ASSERT_TRUE(journal.waitForSent("replier.so", "Read", 2));
    EXPECT_EQ(replies()[0].status(), PE_OK);
    EXPECT_EQ(replies()[1].status(), PE_OK);
    // Both keepers have the first reply, and the reply without data was
    // delivered behind it.
    ASSERT_TRUE(
        journal.waitForCount([](const Call& c) { return c.entry == "Write" && c.eventClass == 3; }, 2));
    // The second reply has been sent: its thread is the one to watch.
    auto secondReply = [](const Call& c) { return c.is("replier.so", "Send") && c.bytes == "two"; };
    ASSERT_TRUE(journal.waitForCount(secondReply, 1));
    const long replierTid = journal.where(secondReply)[0].tid;
    // Parked inside FlatPluginEvent while both keep the first reply, and
    // still once keeper1 has let it go.
    ASSERT_TRUE(kit::waitUntilAsleep(replierTid));
    EXPECT_FALSE(replies()[2].returned()) << "second reply passed while both keep the first";
    releaseAll(keeper1);
    ASSERT_TRUE(kit::waitUntilAsleep(replierTid));
    EXPECT_FALSE(replies()[2].returned()) << "second reply passed while keeper2 keeps the first";
    const uint64_t lastRelease = journal.all().size();
    releaseAll(keeper2);
    ASSERT_TRUE(journal.waitForSent("replier.so", "Read", 3));
    EXPECT_EQ(replies()[2].status(), PE_OK);
    EXPECT_GT(replies()[2].sent->order, lastRelease);
    ASSERT_TRUE(journal.waitForDeliveries("two", "keeper2.so", 1));
}

// A reply waiting at the gate when the core stops is let go with
// PE_STOPPING and never delivered.
TEST_F(ReplyGateTest, ReplyWaitingAtStopIsRefused) {
    Plugin& replier = addReplier();
    replier.read = [&replier](const PlugInReadIn& in) {
        if (in.replyCookie == 0) return;
        replier.send(replier.event(0x1, 0x2, in.replyCookie), "one");
        replier.send(replier.event(0x1, 0x2, in.replyCookie), "two");
    };
    addKeeper("keeper.so", 0x20);
    auto running = start();
    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2, 0x42), "ask"), PE_OK);
    ASSERT_TRUE(journal.waitForDeliveries("one", "keeper.so", 1));
    ASSERT_TRUE(journal.waitForCount([](const Call& c) { return c.entry == "Send" && c.bytes == "two"; }, 1));
    stop();
    ASSERT_EQ(replies().size(), 2u);
    EXPECT_EQ(replies()[1].status(), PE_STOPPING);
    EXPECT_TRUE(journal.deliveries("two").empty());
}

}  // namespace
}  // namespace kit
