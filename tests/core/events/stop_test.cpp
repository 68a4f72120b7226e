// SPDX-License-Identifier: MIT
// Stopping: events queued before the event handler thread's last pass are
// delivered, later ones are refused or freed undelivered; releases still
// take effect; nothing leaks however hard plugins keep sending.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core_run.h"

namespace kit {
namespace {

using kit::Config;

class StopTest : public CoreRun {};

// From Close and Unload on, events and requests get PE_STOPPING and are
// never delivered; cancels and releases are still taken, and a buffer kept
// until Close is freed at its release.
TEST_F(StopTest, AfterTheLastPassEventsAreRefusedReleasesTaken) {
    install("keeper.so", Config()
                             .id(0x20)
                             .acceptsWrite()
                             .acceptsRead()
                             .service(1, 0xFFFFFFFFu)
                             .keep("write")
                             .release("close")
                             .send("close", "flags=0x1 class=0x2 data=late")
                             .send("close", "source=0 flags=0x1 class=0x2 cookie=0x5 data=request")
                             .send("close", "source=0 flags=0x1000 cookie=0x5")
                             .send("unload", "flags=0x1 class=0x2 data=later"));
    install("sender.so", Config().id(0x40).send("open", "flags=0x1 class=0x2 data=kept"));
    start();
    ASSERT_TRUE(waitForDeliveries("kept", "keeper.so", 1));
    const kit::Record kept = deliveries("kept", "keeper.so")[0];
    stop();

    const std::vector<Sent> atClose = sends("keeper.so", "close");
    ASSERT_EQ(atClose.size(), 3u);
    EXPECT_EQ(atClose[0].status(), PE_STOPPING);
    EXPECT_EQ(atClose[1].status(), PE_STOPPING);
    EXPECT_EQ(atClose[2].status(), PE_OK);
    const std::vector<Sent> atUnload = sends("keeper.so", "unload");
    ASSERT_EQ(atUnload.size(), 1u);
    EXPECT_EQ(atUnload[0].status(), PE_STOPPING);
    const std::vector<Sent> released = sends("keeper.so", "release");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].status(), PE_OK);
    // Freed by that release, inside its call.
    const std::vector<kit::Record> records = m_rec.all();
    long freedAt = -1;
    for (const kit::Record& r : records)
        if (r.plugin() == "core" && r.entry() == "Free" && r.num("data") == kept.num("data") &&
            r.order > kept.order)
            freedAt = static_cast<long>(r.order);
    EXPECT_GT(freedAt, static_cast<long>(released[0].begin.order));
    EXPECT_LT(freedAt, static_cast<long>(released[0].end.order));
    for (const char* data : {"late", "request", "later"}) EXPECT_TRUE(deliveries(data).empty()) << data;
    EXPECT_EQ(
        m_rec.count([](const kit::Record& r) { return r.entry() == "Read" && r.str("startup") == "0"; }), 0u);
    // Once the core is gone, the same.
    EXPECT_EQ(send(event(0x40, PE_SELECT_1, 0x2), "gone"), PE_STOPPING);
    EXPECT_EQ(send(event(0, PE_SELECT_1, 0x2, 0x9), "gone"), PE_STOPPING);
}

// Several plugins send as fast as they can from their own threads, from
// IOCTL request 1 and from inside Write, keep buffers and give them back
// on threads of their own, while the core stops under them. Every event
// taken is delivered at most once, in its sender's order; an event that
// was refused is never delivered; the buffer watch of the fixture checks
// that every copy, delivered or discarded, was freed exactly once.
TEST_F(StopTest, SendersRacingTheStop) {
    const int kSenders = 4;
    for (int s = 0; s < kSenders; ++s) {
        const std::string tag(1, static_cast<char>('a' + s));
        Config config;
        // Bounded, so that delivery catches up: the last pass of the event
        // handler thread lasts as long as the queue is not empty.
        config.id(0x40 + s).interval(1).send("loop",
                                             "flags=0x1 class=0x2 count=4 times=150 data=" + tag + "%n");
        if (s % 2 == 0)
            config.ownThread(true, true);
        else
            config.startThread().ioctlLoop();
        install("sender" + tag + ".so", config);
    }
    install("echo.so", Config()
                           .id(PE_FIRST_PLUGIN_ID)
                           .acceptsWrite()
                           .service(1, 0xFFFFFFFFu)
                           .keep("write")
                           .release("thread")
                           .send("write", "match=a flags=0x4 class=0x2 data=echo%n"));
    install("sink.so",
            Config().id(0x20).acceptsWrite().services(0xFFFFFFFFu).keep("write").release("thread", 1));
    start();
    ASSERT_TRUE(waitForDeliveries("echo", "sink.so", 20));
    stop();

    std::map<std::string, int32_t> status;
    for (const Sent& s : sends()) {
        if (s.begin.str("point") == "release") continue;
        ASSERT_TRUE(s.end.has("status")) << s.begin.str("bytes") << " never returned";
        const int32_t st = s.status();
        EXPECT_TRUE(st == PE_OK || st == PE_STOPPING) << s.begin.str("bytes") << " got " << st;
        status[s.begin.str("bytes")] = st;
    }
    for (const char* sink : {"sink.so", "echo.so"}) {
        std::set<std::string> seen;
        std::map<std::string, long> lastOfSender;
        for (const kit::Record& r : deliveries("", sink)) {
            const std::string bytes = r.str("bytes");
            if (status.count(bytes) == 0) continue;  // the core's own documents
            EXPECT_EQ(status[bytes], PE_OK) << bytes << " was refused but delivered to " << sink;
            EXPECT_TRUE(seen.insert(bytes).second) << bytes << " delivered twice to " << sink;
            // Within one sender, in the order sent.
            const size_t digits = bytes.find_first_of("0123456789");
            const std::string tag = bytes.substr(0, digits);
            const long n = std::stol(bytes.substr(digits));
            if (lastOfSender.count(tag) != 0) {
                EXPECT_GT(n, lastOfSender[tag]) << sink << " " << bytes;
            }
            lastOfSender[tag] = n;
        }
    }
    for (const Sent& s : sends("", "release")) EXPECT_EQ(s.status(), PE_OK);
}

// Senders that never pause: the event handler thread's last pass ends with
// what was queued when it was told to stop, so Stop comes back however much
// keeps arriving.
TEST_F(StopTest, SendersThatNeverPauseDoNotHoldTheStopUp) {
    for (const char* tag : {"p", "q"})
        install(std::string(tag) + ".so",
                Config()
                    .id(tag[0] == 'p' ? 0x41 : 0x42)
                    .interval(1)
                    .ownThread(true, true)
                    .send("loop", std::string("flags=0x1 class=0x2 count=4 data=") + tag));
    // A slow receiver, so that the queue grows faster than it drains.
    install("sink.so", Config().id(0x20).acceptsWrite().services(0xFFFFFFFFu).wait("write", 1));
    start();
    ASSERT_TRUE(waitForDeliveries("p", "sink.so", 20));
    std::packaged_task<void()> stopping([this] { stop(); });
    std::future<void> stopped = stopping.get_future();
    std::thread stopper(std::move(stopping));
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "Stop did not return while senders kept sending";
        std::abort();  // a hung core cannot be torn down
    }
    stopper.join();
    for (const Sent& s : sends()) EXPECT_TRUE(s.status() == PE_OK || s.status() == PE_STOPPING);
}

}  // namespace
}  // namespace kit
