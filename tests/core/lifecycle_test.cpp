// SPDX-License-Identifier: MIT
// Start, Stop and destruction of the core with real kit plugins: the order in
// which the long-lived threads end and the plugins are closed and unloaded,
// repeated and missing calls, and what becomes of events sent before the
// event handler thread runs and while the core stops.
#include <gtest/gtest.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdlib>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <wx/filename.h>

#include "kit.h"
#include "service_core.h"
#include "thread_trace.h"

namespace {

// Sender and receiver: the sender's events (selector 2, class 1) match the
// receiver's second services mask.
constexpr uint32_t kSenderId = 0x10;
constexpr uint32_t kReceiverId = 0x20;
const char* const kSendArgs = "flags=0x2 class=0x1";

// The core reads and writes "core.xml" in the working directory, which the
// service makes its executable's directory; so do these tests.
class WorkingDirectory {
  public:
    explicit WorkingDirectory(const std::string& path) : m_previous(getcwd(nullptr, 0)) {
        EXPECT_EQ(chdir(path.c_str()), 0) << path;
    }
    ~WorkingDirectory() {
        if (m_previous) {
            EXPECT_EQ(chdir(m_previous), 0);
        }
        std::free(m_previous);
    }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

  private:
    char* m_previous;
};

kit::Config receiver() { return kit::Config().id(kReceiverId).service(2, 0x1).acceptsWrite(); }

class LifecycleTest : public ::testing::Test {
  protected:
    void SetUp() override { trace::reset(); }
    void TearDown() override { core.reset(); }

    void makeCore() { core = std::make_unique<ServiceCore>(wxFileName(dir.exePath())); }

    // Writes the receiver got from the sender, in arrival order.
    std::vector<kit::Record> writesFromSender() const {
        return recorder.where(
            [](const kit::Record& r) { return r.entry() == "Write" && r.num("source") == kSenderId; });
    }

    kit::ExeDir dir;
    WorkingDirectory cwd{dir.path()};
    kit::Recorder recorder;
    std::unique_ptr<ServiceCore> core;
};

TEST_F(LifecycleTest, StopEndsSchedulerThenEventThreadThenClosesAllThenUnloadsInCloseOrder) {
    // Installed in this order; the close order is by descending watchdog mask.
    dir.install("a.so", kit::Config().id(1).watchdog(0x1));
    dir.install("b.so", kit::Config().id(2).watchdog(0x4));
    dir.install("c.so", receiver().watchdog(0x2));
    // A steady stream for the event handler thread while the core stops.
    dir.install("s.so",
                kit::Config().id(kSenderId).ownThread(true, true).interval(2).send("loop", kSendArgs));
    makeCore();
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(recorder.waitForCount(kit::entryIs("Write"), 3));
    // The event handler thread is the one that delivers; the other one is
    // the scheduler. The scheduler takes its time leaving, so an event
    // handler thread signalled too early would have ended before it. The
    // scheduler is started last and need not have run yet.
    const auto started = trace::waitForThreads(2);
    ASSERT_EQ(started.size(), 2u);
    const long eventsTid = recorder.where(kit::entryIs("Write")).front().snum("tid");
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
    const auto writes = recorder.where(kit::entryIs("Write"));
    for (const kit::Record& w : writes) EXPECT_EQ(w.snum("tid"), events.tid) << w.str("seq");
    EXPECT_GT(writes.back().num("t"), stopNs);

    const auto closes = recorder.where(kit::entryIs("Close"));
    const auto unloads = recorder.where(kit::entryIs("Unload"));
    ASSERT_EQ(closes.size(), 4u);
    ASSERT_EQ(unloads.size(), 4u);
    EXPECT_GT(closes.front().num("t"), events.endNs) << "Close ran while the event handler thread lived";
    EXPECT_GT(closes.front().num("t"), writes.back().num("t"));
    std::vector<std::string> closeOrder, unloadOrder;
    for (const kit::Record& r : closes) closeOrder.push_back(r.plugin());
    for (const kit::Record& r : unloads) unloadOrder.push_back(r.plugin());
    // The sender's watchdog mask is 0: it closes last.
    EXPECT_EQ(closeOrder, (std::vector<std::string>{"b.so", "c.so", "a.so", "s.so"}));
    EXPECT_EQ(unloadOrder, closeOrder);
    EXPECT_LT(closes.back().order, unloads.front().order) << "an Unload came before the last Close";
    for (const kit::Record& r : closes) EXPECT_EQ(r.snum("tid"), kit::currentTid());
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
    const std::string a = dir.install("a.so", kit::Config().id(1).watchdog(0x2));
    const std::string b = dir.install("b.so", receiver());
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
    for (const char* plugin : {"a.so", "b.so"}) {
        EXPECT_EQ(recorder.count(kit::pluginIs(plugin, "Load")), once) << plugin;
        EXPECT_EQ(recorder.count(kit::pluginIs(plugin, "Open")), once) << plugin;
        EXPECT_EQ(recorder.count(kit::pluginIs(plugin, "Close")), once) << plugin;
        EXPECT_EQ(recorder.count(kit::pluginIs(plugin, "Unload")), once) << plugin;
        const long close = kit::indexOf(recorder.all(), kit::pluginIs(plugin, "Close"));
        const long unload = kit::indexOf(recorder.all(), kit::pluginIs(plugin, "Unload"));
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
    dir.install("a.so", kit::Config()
                            .id(kSenderId)
                            .ownThread(true, true)
                            .interval(1)
                            .send("loop", "source=0 flags=0x2 class=0x1 count=5 data=req"));
    const std::string reader =
        dir.install("r.so", kit::Config().id(0x30).service(2, 0x1).acceptsRead().watchdog(0x8));
    makeCore();
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(recorder.waitForCount(kit::pluginIs("r.so", "Read"), 50));
    core->Stop();

    const auto all = recorder.all();
    const long close = kit::indexOf(all, kit::pluginIs("r.so", "Close"));
    const long unload = kit::indexOf(all, kit::pluginIs("r.so", "Unload"));
    ASSERT_GE(close, 0);
    size_t reads = 0, returns = 0;
    for (const kit::Record& r : all) {
        if (r.is("r.so", "Read")) {
            ++reads;
            // The core starts no call once Close has begun and drops a call
            // that has not reached the plugin by then; one whose thread was
            // already entering the plugin may still be seen there a moment
            // after Close. None may begin once Unload has.
            EXPECT_LT(static_cast<long>(r.order), unload) << "a Read began after Unload";
        }
        if (r.plugin() == "r.so" && r.entry() == "Return") {
            ++returns;
            EXPECT_LT(static_cast<long>(r.order), unload) << "a Read was still inside the library at Unload";
        }
    }
    EXPECT_EQ(returns, reads);
    EXPECT_FALSE(kit::isMapped(reader));
}

TEST_F(LifecycleTest, EventsSentDuringLoadAndOpenAreDeliveredInOrderOnceTheEventThreadRuns) {
    dir.install("a.so", kit::Config()
                            .id(kSenderId)
                            .send("load", std::string(kSendArgs) + " count=3 data=load%n")
                            .send("open", std::string(kSendArgs) + " count=3 data=open%n"));
    dir.install("b.so", receiver());
    makeCore();
    ASSERT_TRUE(core->Start());
    ASSERT_TRUE(recorder.waitForCount(kit::entryIs("Write"), 6));
    core->Stop();

    for (const kit::Record& s : recorder.where([](const kit::Record& r) { return r.sendEnd(); }))
        EXPECT_EQ(s.snum("status"), PE_OK) << s.str("point");
    const auto writes = writesFromSender();
    std::vector<std::string> bytes;
    for (const kit::Record& w : writes) bytes.push_back(w.str("bytes"));
    EXPECT_EQ(bytes, (std::vector<std::string>{"load0", "load1", "load2", "open0", "open1", "open2"}));
    // All by one thread that the core started once the Open pass was over.
    ASSERT_FALSE(writes.empty());
    const auto lives = trace::threads();
    const trace::ThreadLife* deliverer = trace::find(lives, writes.front().snum("tid"));
    ASSERT_NE(deliverer, nullptr) << "delivered on a thread the core did not start";
    const uint64_t lastOpen = recorder.where(kit::entryIs("Open")).back().num("t");
    EXPECT_GT(deliverer->startNs, lastOpen);
    for (const kit::Record& w : writes) EXPECT_EQ(w.snum("tid"), deliverer->tid) << w.str("bytes");
}

// What the receiver does with the buffers it is given.
struct Keeping {
    const char* name;
    const char* directives;
};

std::ostream& operator<<(std::ostream& os, const Keeping& k) { return os << k.name; }

const Keeping kKeepings[] = {
    {"NotKept", "keep none"},
    {"KeptAndGivenBackAtClose", "keep write\nrelease close"},
    {"KeptAndNeverGivenBack", "keep write\nrelease never"},
};

// Without a recorder: its records would fill the heap that this test
// measures. The kit's log file takes them instead.
class StopTest : public ::testing::TestWithParam<Keeping> {};

TEST_P(StopTest, EventsQueuedOrSentWhileStoppingReachNoPluginAndLeakNothing) {
    // Every thread allocates from the one arena that mallinfo2 reports.
    mallopt(M_ARENA_MAX, 1);
    trace::reset();
    kit::ExeDir dir;
    WorkingDirectory cwd{dir.path()};
    const std::string log = dir.file("records.log");
    // A flood up to the sender's Close, so that the queue is busy when Stop
    // begins, and more from inside Close and Unload. Each data buffer is
    // 1000 bytes, so copies that nobody frees show in the heap's bytes in use.
    const std::string big(1000, 'x');
    const std::string args = std::string(kSendArgs) + " data=" + big;
    dir.install("a.so", kit::Config()
                            .id(kSenderId)
                            .log(log)
                            .ownThread(true, true)
                            .interval(1)
                            .send("loop", args + " count=20")
                            .send("close", args + " count=500")
                            .send("unload", args + " count=500"));
    dir.install("b.so", receiver().log(log).line(GetParam().directives));
    const size_t heapBefore = mallinfo2().uordblks;
    {
        ServiceCore core{wxFileName(dir.exePath())};
        ASSERT_TRUE(core.Start());
        // Stop while the flood runs, once something of it has been
        // delivered: a loaded machine may take long to deliver the first.
        const auto delivering = [&log] {
            return kit::indexOf(kit::parseLog(log), kit::entryIs("Write")) >= 0;
        };
        for (int waited = 0; !delivering() && waited < 20000; waited += 10) pt::psleep(10);
        core.Stop();
    }
    const size_t heapAfter = mallinfo2().uordblks;

    // The whole stop happened on this thread, so the log's order tells its
    // phases.
    const auto all = kit::parseLog(log);
    const long firstClose = kit::indexOf(all, kit::entryIs("Close"));
    ASSERT_GE(firstClose, 0);
    size_t accepted = 0, delivered = 0;
    for (const kit::Record& r : all) {
        if (r.sendEnd() && r.snum("status") == PE_OK) ++accepted;
        if (r.entry() != "Write") continue;
        ++delivered;
        EXPECT_LT(static_cast<long>(r.order), firstClose) << "delivered while stopping: " << r.str("seq");
    }
    EXPECT_GT(delivered, 0u) << "the flood never reached the receiver";
    // Each accepted event reached the receiver at most once; the rest were
    // dropped with the queue.
    EXPECT_LE(delivered, accepted);
    EXPECT_LT(heapAfter, heapBefore + 500 * big.size()) << "event copies outlived the core";
}

INSTANTIATE_TEST_SUITE_P(Lifecycle, StopTest, ::testing::ValuesIn(kKeepings),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
