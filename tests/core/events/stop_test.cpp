// SPDX-License-Identifier: MIT
// Stopping: events queued before the event handler thread's last pass are
// delivered, later ones are refused or freed undelivered; releases still
// take effect; nothing leaks however hard plugins keep sending.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core_run.h"

namespace kit {
namespace {

using namespace std::chrono_literals;

class StopTest : public CoreRun {};

// The sends of `plugin` in `in`, without its releases, or its releases only.
std::vector<Sending> eventsSent(const Journal& journal, const std::string& plugin, const std::string& in) {
    std::vector<Sending> out;
    for (const Sending& s : journal.sends(plugin, in))
        if (s.send.flags != PE_RELEASE) out.push_back(s);
    return out;
}
std::vector<Sending> releasesOf(const Journal& journal, const std::string& plugin = "") {
    std::vector<Sending> out;
    for (const Sending& s : journal.sends(plugin))
        if (s.send.flags == PE_RELEASE) out.push_back(s);
    return out;
}

// From Close and Unload on, events and requests get PE_STOPPING and are
// never delivered; cancels and releases are still taken, and a buffer kept
// until Close is freed at its release.
TEST_F(StopTest, AfterTheLastPassEventsAreRefusedReleasesTaken) {
    // Keeps what it gets until Close; sends an event, a request and a
    // cancel from Close, and gives back what it kept after them.
    Plugin& keeper = add("keeper.so", 0x20);
    keeper.acceptsWrite = true;
    keeper.acceptsRead = true;
    keeper.services[0] = 0xFFFFFFFFu;
    std::mutex keptLock;
    std::vector<const void*> kept;
    keeper.deliver = [&](const Call& c) {
        if (c.entry != "Write" || c.data == nullptr) return false;
        std::lock_guard<std::mutex> guard(keptLock);
        kept.push_back(c.data);
        return true;
    };
    keeper.close = [&] {
        keeper.send(keeper.event(0x1, 0x2), "late");
        keeper.send(event(0, 0x1, 0x2, 0x5), "request");
        keeper.send(event(0, PE_CANCEL, 0, 0x5));
        std::lock_guard<std::mutex> guard(keptLock);
        for (const void* data : kept) keeper.release(data);
    };
    keeper.unload = [&keeper] { keeper.send(keeper.event(0x1, 0x2), "later"); };
    Plugin& sender = add("sender.so", 0x40);
    sender.open = [&sender] {
        sender.send(sender.event(0x1, 0x2), "kept");
        return 0;
    };
    auto running = start();
    ASSERT_TRUE(journal.waitForDeliveries("kept", "keeper.so", 1));
    const Call delivered = journal.deliveries("kept", "keeper.so")[0];
    stop();

    const std::vector<Sending> atClose = eventsSent(journal, "keeper.so", "Close");
    ASSERT_EQ(atClose.size(), 3u);
    EXPECT_EQ(atClose[0].status(), PE_STOPPING);
    EXPECT_EQ(atClose[1].status(), PE_STOPPING);
    EXPECT_EQ(atClose[2].status(), PE_OK);
    const std::vector<Sending> atUnload = eventsSent(journal, "keeper.so", "Unload");
    ASSERT_EQ(atUnload.size(), 1u);
    EXPECT_EQ(atUnload[0].status(), PE_STOPPING);
    const std::vector<Sending> released = releasesOf(journal, "keeper.so");
    ASSERT_EQ(released.size(), 1u);
    ASSERT_TRUE(released[0].returned());
    EXPECT_EQ(released[0].status(), PE_OK);
    // Freed by that release, inside its call.
    long freedAt = -1;
    for (const Call& c : journal.all())
        if (c.is("core", "Free") && c.data == delivered.data && c.order > delivered.order)
            freedAt = static_cast<long>(c.order);
    EXPECT_GT(freedAt, static_cast<long>(released[0].send.order));
    EXPECT_LT(freedAt, static_cast<long>(released[0].sent->order));
    for (const char* data : {"late", "request", "later"})
        EXPECT_TRUE(journal.deliveries(data).empty()) << data;
    EXPECT_EQ(journal.count([](const Call& c) { return c.entry == "Read" && !c.startup; }), 0u);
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
    // Bounded, so that delivery catches up: the last pass of the event
    // handler thread lasts as long as the queue is not empty.
    const int kTurns = 150, kEachTurn = 4;
    std::atomic<bool> closing[kSenders] = {};
    std::thread threads[kSenders];
    for (int s = 0; s < kSenders; ++s) {
        const std::string tag(1, static_cast<char>('a' + s));
        Plugin& sender = add("sender" + tag + ".so", 0x40 + s);
        // Sends its turns a millisecond apart, then waits for Close.
        auto sendTurns = [&sender, &closing = closing[s], tag] {
            int n = 0;
            for (int turn = 0; turn < kTurns && !closing; ++turn) {
                for (int i = 0; i < kEachTurn; ++i)
                    sender.send(sender.event(0x1, 0x2), tag + std::to_string(n++));
                std::this_thread::sleep_for(1ms);
            }
            while (!closing) std::this_thread::sleep_for(1ms);
        };
        if (s % 2 == 0) {
            // From a thread of its own.
            sender.open = [&thread = threads[s], sendTurns] {
                thread = std::thread(sendTurns);
                return 0;
            };
        } else {
            // From IOCTL request 1, on the core's call thread.
            sender.startThread = true;
            sender.start = [sendTurns](const PlugInIoctlIn&) { sendTurns(); };
        }
        sender.close = [&closing = closing[s], &thread = threads[s]] {
            closing = true;
            if (thread.joinable()) thread.join();
        };
    }
    // Echoes every event of sender a from inside Write; both keep what they
    // get and give it back on threads of their own.
    Plugin& echo = add("echo.so", PE_FIRST_PLUGIN_ID);
    echo.acceptsWrite = true;
    echo.services[0] = 0xFFFFFFFFu;
    Releaser echoReleaser(echo);
    int echoes = 0;  // on the event handler thread only
    echo.deliver = [&](const Call& c) {
        if (c.startsWith("a")) echo.send(echo.event(0x4, 0x2), "echo" + std::to_string(echoes++));
        return c.entry == "Write" && c.data != nullptr && echoReleaser.keep(c.data);
    };
    Plugin& sink = add("sink.so", 0x20);
    sink.acceptsWrite = true;
    sink.allServices(0xFFFFFFFFu);
    Releaser sinkReleaser(sink, 1ms);
    sink.deliver = [&](const Call& c) {
        return c.entry == "Write" && c.data != nullptr && sinkReleaser.keep(c.data);
    };
    for (auto [plugin, releaser] : {std::pair{&echo, &echoReleaser}, std::pair{&sink, &sinkReleaser}}) {
        // Clang 14 captures no structured binding: each lambda takes a copy.
        plugin->open = [r = releaser] {
            r->start();
            return 0;
        };
        plugin->close = [r = releaser] { r->stop(); };
    }
    auto running = start();
    ASSERT_TRUE(journal.waitForDeliveries("echo", "sink.so", 20));
    stop();

    std::map<std::string, int32_t> status;
    for (const Sending& s : journal.sends()) {
        if (s.send.flags == PE_RELEASE) continue;
        ASSERT_TRUE(s.returned()) << s.send.bytes << " never returned";
        const int32_t st = s.status();
        EXPECT_TRUE(st == PE_OK || st == PE_STOPPING) << s.send.bytes << " got " << st;
        status[s.send.bytes] = st;
    }
    for (const char* receiver : {"sink.so", "echo.so"}) {
        std::set<std::string> seen;
        std::map<std::string, long> lastOfSender;
        for (const Call& c : journal.deliveries("", receiver)) {
            if (status.count(c.bytes) == 0) continue;  // the core's own documents
            EXPECT_EQ(status[c.bytes], PE_OK) << c.bytes << " was refused but delivered to " << receiver;
            EXPECT_TRUE(seen.insert(c.bytes).second) << c.bytes << " delivered twice to " << receiver;
            // Within one sender, in the order sent.
            const size_t digits = c.bytes.find_first_of("0123456789");
            const std::string tag = c.bytes.substr(0, digits);
            const long n = std::stol(c.bytes.substr(digits));
            if (lastOfSender.count(tag) != 0) {
                EXPECT_GT(n, lastOfSender[tag]) << receiver << " " << c.bytes;
            }
            lastOfSender[tag] = n;
        }
    }
    for (const Sending& s : releasesOf(journal)) EXPECT_EQ(s.status(), PE_OK);
}

// Senders that never pause: the event handler thread's last pass ends with
// what was queued when it was told to stop, so Stop comes back however much
// keeps arriving.
TEST_F(StopTest, SendersThatNeverPauseDoNotHoldTheStopUp) {
    std::atomic<bool> closing[2] = {};
    std::thread threads[2];
    int k = 0;
    for (const char* tag : {"p", "q"}) {
        Plugin& sender = add(std::string(tag) + ".so", tag[0] == 'p' ? 0x41 : 0x42);
        sender.open = [&sender, &closing = closing[k], &thread = threads[k], tag] {
            thread = std::thread([&sender, &closing, tag] {
                while (!closing) {
                    for (int i = 0; i < 4; ++i) sender.send(sender.event(0x1, 0x2), tag);
                    std::this_thread::sleep_for(1ms);
                }
            });
            return 0;
        };
        sender.close = [&closing = closing[k], &thread = threads[k]] {
            closing = true;
            thread.join();
        };
        ++k;
    }
    // A slow receiver, so that the queue grows faster than it drains.
    Plugin& sink = add("sink.so", 0x20);
    sink.acceptsWrite = true;
    sink.allServices(0xFFFFFFFFu);
    sink.deliver = [](const Call&) {
        std::this_thread::sleep_for(1ms);
        return false;
    };
    auto running = start();
    ASSERT_TRUE(journal.waitForDeliveries("p", "sink.so", 20));
    std::packaged_task<void()> stopping([this] { stop(); });
    std::future<void> stopped = stopping.get_future();
    std::thread stopper(std::move(stopping));
    if (stopped.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "Stop did not return while senders kept sending";
        std::abort();  // a hung core cannot be torn down
    }
    stopper.join();
    for (const Sending& s : journal.sends()) EXPECT_TRUE(s.status() == PE_OK || s.status() == PE_STOPPING);
}

}  // namespace
}  // namespace kit
