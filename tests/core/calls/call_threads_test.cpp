// SPDX-License-Identifier: MIT
// Plugin call threads seen from the plugins: each request Read works on a
// private copy of the request's data, gets a reply gate only when the
// request carries a cookie, and lets one reply with data through at a time.

#include "core_fixture.h"

namespace {

using kit::Config;
using kit::Record;

const uint32_t kAll = 0xffffffff;

class CallThreads : public CoreFixture {};

// The sender's buffer is overwritten and freed as soon as FlatPluginEvent
// returns; every reader still sees the bytes, each in a buffer of its own.
// The Reads stay inside the plugins until Close, so both run at once: a
// thread or an address is then never shared by reuse.
TEST_F(CallThreads, RequestReadsGetPrivateCopiesOfTheData) {
    dir.install("r1.so", Config().id(1).acceptsRead().services(kAll).readBlocks("request"));
    dir.install("r2.so", Config().id(2).acceptsRead().services(kAll).readBlocks("request"));
    dir.install("s.so", Config().id(3).send("open", "source=0 flags=0x2 data=\"request bytes\""));
    startCore();
    ASSERT_TRUE(recorder.waitForCount(kit::requestRead(), 2));
    auto sends =
        recorder.where([](const Record& r) { return r.entry() == "Send" && r.str("phase") == "begin"; });
    ASSERT_EQ(sends.size(), 1u);
    const uint64_t senderBuffer = sends[0].num("data");
    auto reads = recorder.where(kit::requestRead());
    for (const Record& r : reads) {
        EXPECT_EQ(r.str("bytes"), "request bytes") << r.plugin();
        EXPECT_EQ(r.num("length"), 13u);
        EXPECT_NE(r.num("data"), 0u);
        EXPECT_NE(r.num("data"), senderBuffer) << r.plugin();
    }
    EXPECT_NE(reads[0].num("data"), reads[1].num("data"));
    EXPECT_NE(reads[0].snum("tid"), reads[1].snum("tid"));
    EXPECT_EQ(recorder.where([](const Record& r) { return r.sendEnd(); })[0].snum("status"), PE_OK);
}

TEST_F(CallThreads, RequestWithoutDataGetsNullAndTheLengthAsSent) {
    dir.install("r.so", Config().id(1).acceptsRead().services(kAll));
    dir.install("s.so", Config().id(3).send("open", "source=0 cookie=4 flags=0x2 length=5"));
    startCore();
    ASSERT_TRUE(recorder.waitForCount(kit::requestRead(), 1));
    const Record r = recorder.where(kit::requestRead())[0];
    EXPECT_EQ(r.num("data"), 0u);
    EXPECT_EQ(r.num("length"), 5u);
    EXPECT_EQ(r.num("cookie"), 4u);
    EXPECT_FALSE(r.has("bytes"));
}

// Who may reply: only a request Read whose request carried a cookie.
struct ReplyCase {
    const char* name;
    const char* config;  // the replier's send directives
    int32_t status;
};

class Replies : public CoreFixture, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(Replies, PassTheGateOnlyFromARequestReadWithACookie) {
    const ReplyCase& c = GetParam();
    dir.install("replier.so", Config().id(0x10).acceptsRead().services(kAll).line(c.config));
    dir.install("asker.so", Config().id(0x20).acceptsWrite().services(kAll));
    // The requests: with cookie 0x77 ("ask") and without one ("nocookie").
    dir.install("sender.so", Config()
                                 .id(0x30)
                                 .ownThread()
                                 .send("thread", "source=0 cookie=0x77 flags=0x2 data=ask")
                                 .send("thread", "source=0 cookie=0 flags=0x2 data=nocookie"));
    startCore();
    ASSERT_TRUE(recorder.waitForCount(
        [](const Record& r) {
            return r.plugin() == "replier.so" && r.sendEnd() && r.str("point") != "release";
        },
        1));
    auto ends = recorder.where([](const Record& r) { return r.plugin() == "replier.so" && r.sendEnd(); });
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends[0].snum("status"), c.status);
    EXPECT_EQ(ends[0].snum("ret"), 0);
}

std::string replyName(const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    From, Replies,
    ::testing::Values(
        ReplyCase{"ReadWithCookie", "send read cookie=echo flags=0x2 data=answer match=ask", PE_OK},
        ReplyCase{"ReadWithCookieNoData", "send read cookie=echo flags=0x2 match=ask", PE_OK},
        ReplyCase{"ReadWithoutCookie", "send read cookie=0x77 flags=0x2 data=answer match=nocookie",
                  PE_NO_WAITER},
        ReplyCase{"ReadWithoutCookieNoData", "send read cookie=0x77 flags=0x2 match=nocookie", PE_NO_WAITER},
        ReplyCase{"OwnThread", "thread 1\nsend thread cookie=0x77 flags=0x2 data=answer", PE_NO_WAITER},
        ReplyCase{"Open", "send open cookie=0x77 flags=0x2", PE_NO_WAITER}),
    replyName);

// Two replies with data from one request Read: the second waits inside
// FlatPluginEvent until every holder has let go of the first one's buffer; a
// reply without data in between goes through at once.
TEST_F(CallThreads, SecondReplyWithDataWaitsUntilTheFirstIsReleased) {
    dir.install("replier.so", Config()
                                  .id(0x10)
                                  .acceptsRead()
                                  .services(kAll)
                                  .send("read", "cookie=echo flags=0x2 data=first")
                                  .send("read", "cookie=echo flags=0x2")
                                  .send("read", "cookie=echo flags=0x2 data=second"));
    const std::string keeper = dir.install(
        "keeper.so", Config().id(0x20).acceptsWrite().service(2, kAll).keep("write").release("never"));
    dir.install("sender.so", Config().id(0x30).send("open", "source=0 cookie=0x99 flags=0x2 data=go"));
    startCore();

    auto replierSends = [this](const std::string& phase) {
        return recorder.where([phase](const Record& r) {
            return r.plugin() == "replier.so" && r.entry() == "Send" && r.str("phase") == phase;
        });
    };
    // The first reply is delivered and kept; the one without data is taken;
    // the second one with data has been sent and not come back.
    ASSERT_TRUE(recorder.waitForCount(kit::pluginIs("keeper.so", "Write"), 1));
    ASSERT_TRUE(recorder.waitForCount(
        [](const Record& r) {
            return r.plugin() == "replier.so" && r.entry() == "Send" && r.str("phase") == "begin";
        },
        3));
    // The thread of the second reply with data is parked inside the call.
    ASSERT_TRUE(kit::waitUntilAsleep(static_cast<long>(replierSends("begin")[2].num("tid"))));
    auto ends = replierSends("end");
    ASSERT_EQ(ends.size(), 2u);
    EXPECT_EQ(ends[0].snum("status"), PE_OK);
    EXPECT_EQ(ends[1].snum("status"), PE_OK);
    EXPECT_EQ(ends[1].num("data"), 0u);  // the reply without data
    // Delivered so far: the first reply and the one without data.
    ASSERT_TRUE(recorder.waitForCount(kit::pluginIs("keeper.so", "Write"), 2));
    EXPECT_EQ(recorder.count(kit::pluginIs("keeper.so", "Write")), 2u);

    ASSERT_EQ(kit::control(keeper, "release"), 0);
    ASSERT_TRUE(recorder.waitForCount(kit::pluginIs("keeper.so", "Write"), 3));
    auto all = recorder.all();
    long released = kit::indexOf(all, [](const Record& r) {
        return r.plugin() == "keeper.so" && r.entry() == "Send" && r.str("point") == "release" &&
               r.str("phase") == "begin";
    });
    auto writes = recorder.where(kit::pluginIs("keeper.so", "Write"));
    EXPECT_EQ(writes[0].str("bytes"), "first");
    EXPECT_FALSE(writes[1].has("bytes"));
    EXPECT_EQ(writes[2].str("bytes"), "second");
    // The second reply may be delivered before its sender has seen the call
    // return: wait for that too.
    ASSERT_TRUE(recorder.waitForCount(
        [](const Record& r) {
            return r.plugin() == "replier.so" && r.entry() == "Send" && r.str("phase") == "end";
        },
        3));
    auto finalEnds = replierSends("end");
    ASSERT_EQ(finalEnds.size(), 3u);
    EXPECT_EQ(finalEnds[2].snum("status"), PE_OK);
    // The keeper started its release before the second reply came back.
    ASSERT_GE(released, 0);
    EXPECT_LT(released, static_cast<long>(finalEnds[2].order));
}

}  // namespace
