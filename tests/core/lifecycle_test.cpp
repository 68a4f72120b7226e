// SPDX-License-Identifier: MIT
// Start, Stop and destruction of the core with real trampoline plugins: the order in
// which the long-lived threads end and the plugins are closed and unloaded,
// repeated and missing calls, and what becomes of events sent before the
// event handler thread runs and while the core stops.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <wx/filename.h>

#include "kit.h"
#include "service_core.h"
#include "thread_trace.h"
#include "trampoline.h"

namespace {

using kit::Call;
using kit::Plugin;
using Held = kit::Trampolines::Held;

// Sender and receiver: the sender's events (selector 2, class 1) match the
// receiver's second services mask.
constexpr uint32_t kSenderId = 0x10;
constexpr uint32_t kReceiverId = 0x20;
_PlugInEvent senderEvent() { return kit::event(kSenderId, 0x2, 0x1); }

// The core reads and writes "core.xml" in the working directory, which the
// service makes its executable's directory; so do these tests.
using kit::WorkingDirectory;

// Takes the sender's events by Write.
Plugin& addReceiver(kit::Trampolines& plugins, const std::string& name) {
    Plugin& receiver = plugins.add(name, kReceiverId, Held::ByTheCore);
    receiver.services[1] = 0x1;
    receiver.acceptsWrite = true;
    return receiver;
}

// Sends `send` on a thread of its own every `pause` from Open to Close.
class Stream {
  public:
    Stream(Plugin& plugin, std::chrono::milliseconds pause, std::function<void(Plugin&)> send) {
        plugin.open = [this, &plugin, pause, send] {
            m_thread = std::thread([this, &plugin, pause, send] {
                while (!m_closing) {
                    send(plugin);
                    std::this_thread::sleep_for(pause);
                }
            });
            return 0;
        };
        plugin.close = [this] {
            m_closing = true;
            m_thread.join();
        };
    }
    ~Stream() {
        m_closing = true;
        if (m_thread.joinable()) m_thread.join();
    }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

  private:
    std::atomic<bool> m_closing{false};
    std::thread m_thread;
};

class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override { trace::reset(); }
    void TearDown() override { core.reset(); }

    void makeCore() { core = std::make_unique<ServiceCore>(wxFileName(dir.exePath())); }
    Plugin& add(const std::string& name, uint32_t id) { return plugins.add(name, id, Held::ByTheCore); }

    // Writes the receiver got from the sender, in arrival order.
    std::vector<Call> writesFromSender() const {
        return journal.where([](const Call& c) { return c.entry == "Write" && c.sourceId == kSenderId; });
    }
    std::vector<Call> callsOf(const std::string& entry) const {
        return journal.where([&](const Call& c) { return c.entry == entry; });
    }

    kit::ExeDir dir;
    WorkingDirectory cwd{dir.path()};
    kit::Journal journal;
    kit::Trampolines plugins{dir};
    std::unique_ptr<ServiceCore> core;
};

TEST_F(LifecycleTest, StopEndsSchedulerThenEventThreadThenClosesAllThenUnloadsInCloseOrder) {
    // Installed in this order; the close order is by descending watchdog mask.
    add("a.so", 1).services[5] = 0x1;
    add("b.so", 2).services[5] = 0x4;
    addReceiver(plugins, "c.so").services[5] = 0x2;
    // A steady stream for the event handler thread while the core stops.
    Stream stream(add("s.so", kSenderId), std::chrono::milliseconds(2),
                  [](Plugin& p) { p.send(senderEvent()); });
    makeCore();
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(journal.waitForCount([](const Call& c) { return c.entry == "Write"; }, 3));
    // The event handler thread is the one that delivers; the other one is
    // the scheduler. The scheduler takes its time leaving, so an event
    // handler thread signalled too early would have ended before it. The
    // scheduler is started last and need not have run yet.
    const auto started = trace::waitForThreads(2);
    ASSERT_EQ(started.size(), 2u);
    const long eventsTid = callsOf("Write").front().tid;
    ASSERT_NE(trace::find(started, eventsTid), nullptr) << "Write on a thread the core did not start";
    const pid_t schedulerTid = started[0].tid == eventsTid ? started[1].tid : started[0].tid;
    trace::slowExit(schedulerTid, 300);
    const uint64_t stopNs = trace::monotonicNs();
    core->Stop();
    const uint64_t stoppedNs = trace::monotonicNs();

    const auto lives = trace::threads();
    ASSERT_EQ(lives.size(), 2u);
    const trace::ThreadLife& events = *trace::find(lives, eventsTid);
    const trace::ThreadLife& scheduler = *trace::find(lives, schedulerTid);
    ASSERT_NE(events.endNs, 0u) << "the event handler thread still ran when Stop returned";
    ASSERT_NE(scheduler.endNs, 0u) << "the scheduler still ran when Stop returned";
    EXPECT_LT(scheduler.endNs, events.endNs) << "the event handler thread ended before the scheduler";
    EXPECT_LE(events.endNs, stoppedNs);

    // Every Write came from the event handler thread; deliveries went on
    // while the scheduler was leaving.
    const auto writes = callsOf("Write");
    for (const Call& w : writes) EXPECT_EQ(w.tid, events.tid) << w.order;
    EXPECT_GT(writes.back().ns, stopNs);

    const auto closes = callsOf("Close");
    const auto unloads = callsOf("Unload");
    ASSERT_EQ(closes.size(), 4u);
    ASSERT_EQ(unloads.size(), 4u);
    EXPECT_GT(closes.front().ns, events.endNs) << "Close ran while the event handler thread lived";
    EXPECT_GT(closes.front().ns, writes.back().ns);
    std::vector<std::string> closeOrder, unloadOrder;
    for (const Call& c : closes) closeOrder.push_back(c.plugin);
    for (const Call& c : unloads) unloadOrder.push_back(c.plugin);
    // The sender's watchdog mask is 0: it closes last.
    EXPECT_EQ(closeOrder, (std::vector<std::string>{"b.so", "c.so", "a.so", "s.so"}));
    EXPECT_EQ(unloadOrder, closeOrder);
    EXPECT_LT(closes.back().order, unloads.front().order) << "an Unload came before the last Close";
    for (const Call& c : closes) EXPECT_EQ(c.tid, kit::currentTid());
}

// What is done to a core, and what its plugins then see.
struct Sequence {
    const char* name;
    std::vector<const char*> steps;  // "start", "stop"; the core is destroyed after them
    bool started;
};

std::ostream& operator<<(std::ostream& os, const Sequence& s) { return os << s.name; }

const Sequence kSequences[] = {
    {"DestroyNeverStarted", {}, false},
    {"StopWithoutStart", {"stop"}, false},
    {"StopWithoutStartTwice", {"stop", "stop"}, false},
    {"StartStop", {"start", "stop"}, true},
    {"StopTwice", {"start", "stop", "stop"}, true},
    {"DestroyStartedWithoutStop", {"start"}, true},
};

class SequenceTest : public LifecycleTest, public ::testing::WithParamInterface<Sequence> {};

TEST_P(SequenceTest, EachPluginIsClosedAndUnloadedOnceIfStartedAndNothingOutlivesTheCore) {
    add("a.so", 1).services[5] = 0x2;
    addReceiver(plugins, "b.so");
    const std::string a = dir.pluginsDir() + "/a.so", b = dir.pluginsDir() + "/b.so";
    makeCore();
    EXPECT_EQ(g_pDVRCore.load(), core.get());
    for (const std::string step : GetParam().steps) {
        if (step == "start") {
            ASSERT_TRUE(core->Start());
            ASSERT_TRUE(kit::isMapped(a));
        } else {
            core->Stop();
        }
    }
    core.reset();

    const size_t once = GetParam().started ? 1 : 0;
    const std::vector<Call> all = journal.all();
    for (const char* plugin : {"a.so", "b.so"}) {
        long close = -1, unload = -1;
        for (const char* entry : {"Load", "Open", "Close", "Unload"}) {
            const std::vector<Call> calls =
                kit::select(all, [&](const Call& c) { return c.is(plugin, entry); });
            EXPECT_EQ(calls.size(), once) << plugin << " " << entry;
            if (calls.empty()) continue;
            if (std::string(entry) == "Close") close = static_cast<long>(calls[0].order);
            if (std::string(entry) == "Unload") unload = static_cast<long>(calls[0].order);
        }
        EXPECT_LE(close, unload) << plugin;
    }
    EXPECT_FALSE(kit::isMapped(a));
    EXPECT_FALSE(kit::isMapped(b));
    const auto lives = trace::threads();
    EXPECT_EQ(lives.size(), GetParam().started ? 2u : 0u);
    for (const trace::ThreadLife& t : lives)
        EXPECT_NE(t.endNs, 0u) << "thread " << t.tid << " outlived the core";
    EXPECT_EQ(g_pDVRCore.load(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, SequenceTest, ::testing::ValuesIn(kSequences),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(LifecycleTest, RequestsRacingTheStopStartNoReadAfterUnloadAndEveryReadEndsBeforeIt) {
    // A steady stream of requests (source 0) from the sender's own thread,
    // each one a Read call thread into the reader, right up to the sender's
    // Close.
    Stream stream(add("a.so", kSenderId), std::chrono::milliseconds(1), [](Plugin& p) {
        for (int i = 0; i < 5; ++i) p.send(kit::event(0, 0x2, 0x1), "req");
    });
    Plugin& reader = add("r.so", 0x30);
    reader.services[1] = 0x1;
    reader.services[5] = 0x8;
    reader.acceptsRead = true;
    makeCore();
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(journal.waitForCount([](const Call& c) { return c.is("r.so", "Read"); }, 50));
    core->Stop();

    const auto all = journal.all();
    long close = -1, unload = -1;
    for (const Call& c : all) {
        if (close < 0 && c.is("r.so", "Close")) close = static_cast<long>(c.order);
        if (unload < 0 && c.is("r.so", "Unload")) unload = static_cast<long>(c.order);
    }
    ASSERT_GE(close, 0);
    size_t reads = 0, returns = 0;
    for (const Call& c : all) {
        if (c.is("r.so", "Read")) {
            ++reads;
            // The core starts no call once Close has begun and drops a call
            // that has not reached the plugin by then; one whose thread was
            // already entering the plugin may still be seen there a moment
            // after Close. None may begin once Unload has.
            EXPECT_LT(static_cast<long>(c.order), unload) << "a Read began after Unload";
        }
        if (c.is("r.so", "Return")) {
            ++returns;
            EXPECT_LT(static_cast<long>(c.order), unload) << "a Read was still inside the library at Unload";
        }
    }
    EXPECT_EQ(returns, reads);
    EXPECT_FALSE(kit::isMapped(dir.pluginsDir() + "/r.so"));
}

TEST_F(LifecycleTest, EventsSentDuringLoadAndOpenAreDeliveredInOrderOnceTheEventThreadRuns) {
    Plugin& sender = add("a.so", kSenderId);
    sender.load = [&sender](PlugInLoadOut&) {
        for (int n = 0; n < 3; ++n) sender.send(senderEvent(), "load" + std::to_string(n));
        return 0;
    };
    sender.open = [&sender] {
        for (int n = 0; n < 3; ++n) sender.send(senderEvent(), "open" + std::to_string(n));
        return 0;
    };
    addReceiver(plugins, "b.so");
    makeCore();
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(journal.waitForCount([](const Call& c) { return c.entry == "Write"; }, 6));
    core->Stop();

    for (const kit::Sending& s : journal.sends()) EXPECT_EQ(s.status(), PE_OK) << s.send.in;
    const auto writes = writesFromSender();
    std::vector<std::string> bytes;
    for (const Call& w : writes) bytes.push_back(w.bytes);
    EXPECT_EQ(bytes, (std::vector<std::string>{"load0", "load1", "load2", "open0", "open1", "open2"}));
    // All by one thread that the core started once the Open pass was over.
    ASSERT_FALSE(writes.empty());
    const auto lives = trace::threads();
    const trace::ThreadLife* deliverer = trace::find(lives, writes.front().tid);
    ASSERT_NE(deliverer, nullptr) << "delivered on a thread the core did not start";
    const uint64_t lastOpen = callsOf("Open").back().ns;
    EXPECT_GT(deliverer->startNs, lastOpen);
    for (const Call& w : writes) EXPECT_EQ(w.tid, deliverer->tid) << w.bytes;
}

// What the receiver does with the buffers it is given.
enum class Keeping { NotKept, KeptAndGivenBackAtClose, KeptAndNeverGivenBack };

std::ostream& operator<<(std::ostream& os, Keeping k) {
    return os << (k == Keeping::NotKept                   ? "NotKept"
                  : k == Keeping::KeptAndGivenBackAtClose ? "KeptAndGivenBackAtClose"
                                                          : "KeptAndNeverGivenBack");
}

class StopTest : public ::testing::TestWithParam<Keeping> {};

TEST_P(StopTest, EventsQueuedOrSentWhileStoppingReachNoPluginAndLeakNothing) {
    // Every thread allocates from the one arena that mallinfo2 reports.
    mallopt(M_ARENA_MAX, 1);
    trace::reset();
    kit::ExeDir dir;
    WorkingDirectory cwd{dir.path()};
    // A flood up to the sender's Close, so that the queue is busy when Stop
    // begins, and more from inside Close and Unload. Each data buffer is
    // 1000 bytes, so copies that nobody frees show in the heap's bytes in use.
    const std::string big(1000, 'x');
    size_t heapBefore = 0;
    size_t accepted = 0, delivered = 0, deliveredWhileStopping = 0;
    {
        // The journal's own records go before the heap is measured again.
        kit::Journal journal;
        kit::Trampolines plugins{dir};
        Plugin& sender = plugins.add("a.so", kSenderId, Held::ByTheCore);
        auto flood = [&big](Plugin& p, int count) {
            for (int i = 0; i < count; ++i) p.send(senderEvent(), big);
        };
        Stream stream(sender, std::chrono::milliseconds(1), [flood](Plugin& p) { flood(p, 20); });
        auto closeStream = sender.close;
        sender.close = [&sender, closeStream, flood] {
            closeStream();
            flood(sender, 500);
        };
        sender.unload = [&sender, flood] { flood(sender, 500); };
        Plugin& receiver = addReceiver(plugins, "b.so");
        if (GetParam() != Keeping::NotKept)
            receiver.deliver = [](const Call& c) { return c.entry == "Write" && c.data != nullptr; };
        if (GetParam() == Keeping::KeptAndGivenBackAtClose) {
            receiver.close = [&receiver] {
                for (const Call& c : receiver.deliveries())
                    if (c.data != nullptr) receiver.release(c.data);
            };
        }
        heapBefore = mallinfo2().uordblks;
        {
            ServiceCore core{wxFileName(dir.exePath())};
            ASSERT_TRUE(core.Start());
            // Stop while the flood runs, once something of it has been
            // delivered: a loaded machine may take long to deliver the first.
            EXPECT_TRUE(journal.waitForCount([](const Call& c) { return c.entry == "Write"; }, 1));
            core.Stop();
        }
        // The whole stop happened on this thread, so the journal's order
        // tells its phases.
        const auto all = journal.all();
        long firstClose = -1;
        for (const Call& c : all)
            if (firstClose < 0 && c.entry == "Close") firstClose = static_cast<long>(c.order);
        ASSERT_GE(firstClose, 0);
        for (const kit::Sending& s : journal.sends()) accepted += s.status() == PE_OK ? 1 : 0;
        for (const Call& c : all) {
            if (c.entry != "Write") continue;
            ++delivered;
            deliveredWhileStopping += static_cast<long>(c.order) > firstClose ? 1 : 0;
        }
    }
    const size_t heapAfter = mallinfo2().uordblks;

    EXPECT_EQ(deliveredWhileStopping, 0u) << "delivered while stopping";
    EXPECT_GT(delivered, 0u) << "the flood never reached the receiver";
    // Each accepted event reached the receiver at most once; the rest were
    // dropped with the queue.
    EXPECT_LE(delivered, accepted);
    EXPECT_LT(heapAfter, heapBefore + 500 * big.size()) << "event copies outlived the core";
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, StopTest,
                         ::testing::Values(Keeping::NotKept, Keeping::KeptAndGivenBackAtClose,
                                           Keeping::KeptAndNeverGivenBack),
                         [](const auto& info) {
                             std::ostringstream name;
                             name << info.param;
                             return name.str();
                         });

}  // namespace
