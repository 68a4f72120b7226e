// SPDX-License-Identifier: MIT
// Plugin call threads seen from the plugins: each request Read works on a
// private copy of the request's data, gets a reply gate only when the
// request carries a cookie, and lets one reply with data through at a time.

#include <ostream>
#include <string>
#include <thread>

#include "core_fixture.h"

namespace {

using kit::Call;
using kit::Plugin;
using kit::Sending;

const uint32_t kAll = 0xffffffff;

bool requestRead(const Call& c) { return c.entry == "Read" && !c.startup; }

// The data of a Read, as text.
std::string dataOf(const PlugInReadIn& in) {
    return in.data != nullptr ? std::string(static_cast<const char*>(in.data), in.length) : std::string();
}

class CallThreads : public CoreFixture {
  protected:
    // A plugin that sends `event` with `data` from its Open.
    Plugin& addSender(const _PlugInEvent& event, const std::string& data) {
        Plugin& sender = add("s.so", 3);
        sender.open = [&sender, event, data] {
            sender.send(event, data);
            return 0;
        };
        return sender;
    }
};

// The sender's buffer is overwritten and freed as soon as FlatPluginEvent
// returns; every reader still sees the bytes, each in a buffer of its own.
// The Reads stay inside the plugins until Close, so both run at once: a
// thread or an address is then never shared by reuse.
TEST_F(CallThreads, RequestReadsGetPrivateCopiesOfTheData) {
    kit::Gate closing[2];
    for (int i = 0; i < 2; ++i) {
        Plugin& reader = add("r" + std::to_string(i + 1) + ".so", i + 1);
        reader.acceptsRead = true;
        reader.allServices(kAll);
        reader.read = [&gate = closing[i]](const PlugInReadIn& in) {
            if (in.data != nullptr) gate.pass();
        };
        reader.close = [&gate = closing[i]] { gate.shut(); };
    }
    addSender(kit::event(0, 0x2, 0), "request bytes");
    const StopsTheCore stops(*this);
    startCore();
    ASSERT_TRUE(journal.waitForCount(requestRead, 2));
    const std::vector<Sending> sends = journal.sends("s.so");
    ASSERT_EQ(sends.size(), 1u);
    const void* senderBuffer = sends[0].send.data;
    const std::vector<Call> reads = journal.where(requestRead);
    for (const Call& r : reads) {
        EXPECT_EQ(r.bytes, "request bytes") << r.plugin;
        EXPECT_EQ(r.length, 13u);
        EXPECT_NE(r.data, nullptr);
        EXPECT_NE(r.data, senderBuffer) << r.plugin;
    }
    EXPECT_NE(reads[0].data, reads[1].data);
    EXPECT_NE(reads[0].tid, reads[1].tid);
    EXPECT_EQ(sends[0].status(), PE_OK);
}

TEST_F(CallThreads, RequestWithoutDataGetsNullAndTheLengthAsSent) {
    Plugin& reader = add("r.so", 1);
    reader.acceptsRead = true;
    reader.allServices(kAll);
    Plugin& sender = add("s.so", 3);
    sender.open = [&sender] {
        _PlugInEvent request = kit::event(0, 0x2, 0, 4);
        request.length = 5;
        sender.send(request);
        return 0;
    };
    startCore();
    ASSERT_TRUE(journal.waitForCount(requestRead, 1));
    const Call r = journal.where(requestRead)[0];
    EXPECT_EQ(r.data, nullptr);
    EXPECT_EQ(r.length, 5u);
    EXPECT_EQ(r.cookie, 4u);
}

// Who may reply: only a request Read whose request carried a cookie.
class Replies;
struct ReplyCase {
    const char* name;
    void (*setUp)(Replies& test, Plugin& replier);  // where the replier replies from
    int32_t status;
};

void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.name; }

class Replies : public CoreFixture, public ::testing::WithParamInterface<ReplyCase> {
  public:
    std::thread own;  // the replier's own thread, if it has one
};

// Replies to the Read of the request "ask" or "nocookie", with data or without.
void replyFromRead(Plugin& replier, const char* request, bool echo, bool withData) {
    replier.read = [&replier, request, echo, withData](const PlugInReadIn& in) {
        if (dataOf(in) != request) return;
        const _PlugInEvent reply = replier.event(0x2, 0, echo ? in.replyCookie : 0x77);
        if (withData)
            replier.send(reply, "answer");
        else
            replier.send(reply);
    };
}

TEST_P(Replies, PassTheGateOnlyFromARequestReadWithACookie) {
    const ReplyCase& c = GetParam();
    Plugin& replier = add("replier.so", 0x10);
    replier.acceptsRead = true;
    replier.allServices(kAll);
    c.setUp(*this, replier);
    Plugin& asker = add("asker.so", 0x20);
    asker.acceptsWrite = true;
    asker.allServices(kAll);
    // The requests: with cookie 0x77 ("ask") and without one ("nocookie").
    Plugin& sender = add("sender.so", 0x30);
    std::thread senderThread;
    sender.open = [&] {
        senderThread = std::thread([&sender] {
            sender.send(kit::event(0, 0x2, 0, 0x77), "ask");
            sender.send(kit::event(0, 0x2, 0, 0), "nocookie");
        });
        return 0;
    };
    sender.close = [&] { senderThread.join(); };
    const StopsTheCore stops(*this);
    startCore();
    ASSERT_TRUE(journal.waitForSent("replier.so", std::nullopt, 1));
    const std::vector<Sending> replies = journal.sends("replier.so");
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status(), c.status);
    EXPECT_EQ(replies[0].sent->result, 0);
}

std::string replyName(const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    From, Replies,
    ::testing::Values(
        ReplyCase{"ReadWithCookie", [](Replies&, Plugin& r) { replyFromRead(r, "ask", true, true); }, PE_OK},
        ReplyCase{"ReadWithCookieNoData", [](Replies&, Plugin& r) { replyFromRead(r, "ask", true, false); },
                  PE_OK},
        ReplyCase{"ReadWithoutCookie", [](Replies&, Plugin& r) { replyFromRead(r, "nocookie", false, true); },
                  PE_NO_WAITER},
        ReplyCase{"ReadWithoutCookieNoData",
                  [](Replies&, Plugin& r) { replyFromRead(r, "nocookie", false, false); }, PE_NO_WAITER},
        ReplyCase{"OwnThread",
                  [](Replies& test, Plugin& r) {
                      r.open = [&test, &r] {
                          test.own = std::thread([&r] { r.send(r.event(0x2, 0, 0x77), "answer"); });
                          return 0;
                      };
                      r.close = [&test] { test.own.join(); };
                  },
                  PE_NO_WAITER},
        ReplyCase{"Open",
                  [](Replies&, Plugin& r) {
                      r.open = [&r] {
                          r.send(r.event(0x2, 0, 0x77));
                          return 0;
                      };
                  },
                  PE_NO_WAITER}),
    replyName);

// Two replies with data from one request Read: the second waits inside
// FlatPluginEvent until every holder has let go of the first one's buffer; a
// reply without data in between goes through at once.
TEST_F(CallThreads, SecondReplyWithDataWaitsUntilTheFirstIsReleased) {
    Plugin& replier = add("replier.so", 0x10);
    replier.acceptsRead = true;
    replier.allServices(kAll);
    replier.read = [&replier](const PlugInReadIn& in) {
        if (in.replyCookie == 0) return;
        replier.send(replier.event(0x2, 0, in.replyCookie), "first");
        replier.send(replier.event(0x2, 0, in.replyCookie));
        replier.send(replier.event(0x2, 0, in.replyCookie), "second");
    };
    // Keeps what it gets by Write until the test gives it back.
    Plugin& keeper = add("keeper.so", 0x20);
    keeper.acceptsWrite = true;
    keeper.services[1] = kAll;
    keeper.deliver = [](const Call& c) { return c.entry == "Write" && c.data != nullptr; };
    Plugin& sender = add("sender.so", 0x30);
    sender.open = [&sender] {
        sender.send(kit::event(0, 0x2, 0, 0x99), "go");
        return 0;
    };
    startCore();

    auto writes = [](const Call& c) { return c.is("keeper.so", "Write"); };
    // The first reply is delivered and kept; the one without data is taken;
    // the second one with data has been sent and not come back.
    ASSERT_TRUE(journal.waitForCount(writes, 1));
    ASSERT_TRUE(journal.waitForCount([](const Call& c) { return c.is("replier.so", "Send"); }, 3));
    // The thread of the second reply with data is parked inside the call.
    ASSERT_TRUE(kit::waitUntilAsleep(journal.sends("replier.so")[2].send.tid));
    std::vector<Sending> replies = journal.sends("replier.so");
    ASSERT_TRUE(replies[1].returned());
    EXPECT_FALSE(replies[2].returned());
    EXPECT_EQ(replies[0].status(), PE_OK);
    EXPECT_EQ(replies[1].status(), PE_OK);
    EXPECT_EQ(replies[1].send.data, nullptr);  // the reply without data
    // Delivered so far: the first reply and the one without data.
    ASSERT_TRUE(journal.waitForCount(writes, 2));
    EXPECT_EQ(journal.count(writes), 2u);

    const uint64_t released = journal.all().size();
    for (const Call& c : keeper.deliveries())
        if (c.data != nullptr) keeper.release(c.data);
    ASSERT_TRUE(journal.waitForCount(writes, 3));
    const std::vector<Call> got = journal.where(writes);
    EXPECT_EQ(got[0].bytes, "first");
    EXPECT_EQ(got[1].data, nullptr);
    EXPECT_EQ(got[2].bytes, "second");
    // The second reply may be delivered before its sender has seen the call
    // return: wait for that too.
    ASSERT_TRUE(journal.waitForSent("replier.so", std::nullopt, 3));
    replies = journal.sends("replier.so");
    EXPECT_EQ(replies[2].status(), PE_OK);
    // The keeper started its release before the second reply came back.
    EXPECT_LT(released, replies[2].sent->order);
}

}  // namespace
