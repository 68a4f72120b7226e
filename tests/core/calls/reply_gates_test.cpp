// SPDX-License-Identifier: MIT
// ReplyGates on its own: the waiter of each request Read's thread, the
// lookup a reply makes (cancelled cookies find none), and which gates a
// release or the stop opens.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "memory_in_use.h"
#include "reply_gates.h"

namespace {

// A thread that runs the jobs it is given, one at a time, and lives until
// the object goes: waiters belong to threads, and a thread ID may be reused
// once its thread has ended.
class Worker {
  public:
    Worker() : m_thread([this] { loop(); }) {}
    ~Worker() {
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    // Runs `job` on the worker and waits until it has run.
    void run(const std::function<void()>& job) {
        std::unique_lock<std::mutex> hold(m_lock);
        m_job = job;
        m_wake.notify_all();
        m_done.wait(hold, [this] { return !m_job; });
    }

  private:
    void loop() {
        std::unique_lock<std::mutex> hold(m_lock);
        for (;;) {
            m_wake.wait(hold, [this] { return m_stop || m_job; });
            if (m_job) {
                m_job();
                m_job = nullptr;
                m_done.notify_all();
            } else if (m_stop) {
                return;
            }
        }
    }
    std::mutex m_lock;
    std::condition_variable m_wake, m_done;
    std::function<void()> m_job;
    bool m_stop = false;
    std::thread m_thread;
};

// Gives the worker's thread a waiter for a Read with `cookie` and returns it.
Waiter* addWaiterOn(Worker& worker, ReplyGates& gates, uint32_t cookie) {
    Waiter* waiter = nullptr;
    worker.run([&] {
        gates.addWaiter(cookie);
        waiter = gates.waiterForReply(cookie);
    });
    return waiter;
}

// Whether the gate can be taken now; takes it when it can.
bool takeGate(Waiter* w) { return w->gate.wait(0); }

// ---- the waiter a reply finds, after a sequence on one thread ----------

enum class Op { Add, Remove, Cancel, Uncancel };
struct Step {
    Op op;
    uint32_t cookie;
};
struct LookupCase {
    const char* name;
    std::vector<Step> steps;
    uint32_t replyCookie;
    bool findsWaiter;
};
void PrintTo(const LookupCase& c, std::ostream* os) { *os << c.name; }

class ReplyGatesLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(ReplyGatesLookup, WaiterForReplyAfterTheSteps) {
    const LookupCase& c = GetParam();
    ReplyGates gates;
    for (const Step& s : c.steps) {
        switch (s.op) {
            case Op::Add:
                // As a request Read's call does: counted before it runs,
                // then its waiter.
                gates.readStarting(s.cookie);
                gates.addWaiter(s.cookie);
                break;
            case Op::Remove:
                gates.removeWaiter(s.cookie);
                gates.readEnded(s.cookie);
                break;
            case Op::Cancel:
                ASSERT_TRUE(gates.cancel(s.cookie));
                break;
            case Op::Uncancel:
                gates.uncancel(s.cookie);
                break;
        }
    }
    EXPECT_EQ(gates.waiterForReply(c.replyCookie) != nullptr, c.findsWaiter);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReplyGatesLookup,
    ::testing::Values(
        LookupCase{"NoWaiter", {}, 7, false}, LookupCase{"Added", {{Op::Add, 7}}, 7, true},
        // The waiter is the thread's, whatever cookie the reply carries.
        LookupCase{"AddedAnyCookieFinds", {{Op::Add, 7}}, 9, true},
        LookupCase{"CookieZeroAddsNone", {{Op::Add, 0}}, 0, false},
        LookupCase{"Removed", {{Op::Add, 7}, {Op::Remove, 7}}, 7, false},
        LookupCase{"RemoveWithCookieZeroKeepsIt", {{Op::Add, 7}, {Op::Remove, 0}}, 7, true},
        LookupCase{"Cancelled", {{Op::Add, 7}, {Op::Cancel, 7}}, 7, false},
        // A cancel is kept only while a Read with its cookie
        // runs: one that came before any is forgotten.
        LookupCase{"CancelWithNoReadRunningIsForgotten", {{Op::Cancel, 7}, {Op::Add, 7}}, 7, true},
        LookupCase{"OtherCookieCancelled", {{Op::Add, 7}, {Op::Cancel, 8}}, 7, true},
        LookupCase{"Uncancelled", {{Op::Add, 7}, {Op::Cancel, 7}, {Op::Uncancel, 7}}, 7, true},
        LookupCase{
            "UncancelOfAnotherKeepsTheCancel", {{Op::Add, 7}, {Op::Cancel, 7}, {Op::Uncancel, 8}}, 7, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A cancel is kept while a Read with its cookie runs and forgotten when the
// last such Read ends: many of them, each with a fresh cookie, leave the heap
// as it was, as do cancels that come when no Read runs at all.
TEST(ReplyGatesCancels, ForgottenOnceNoReadWithTheCookieRuns) {
    ReplyGates gates;
    constexpr uint32_t kCookies = 200000;
    // The maps' first nodes, out of the measure.
    gates.readStarting(1);
    ASSERT_TRUE(gates.cancel(1));
    gates.readEnded(1);
    const size_t before = memoryInUse();
    for (uint32_t cookie = 2; cookie < kCookies; ++cookie) {
        gates.readStarting(cookie);
        ASSERT_TRUE(gates.cancel(cookie));
        gates.readEnded(cookie);
        ASSERT_TRUE(gates.cancel(cookie + kCookies));
    }
    // Kept, a cancel would take a set node of a few dozen bytes.
    EXPECT_LT(memoryInUse(), before + kCookies);
}

// A request counts all its Reads at once, before the first starts: its
// cancel holds for each of them until the last has ended, and is forgotten
// then. The calling thread stands for one of the Reads, with its waiter.
TEST(ReplyGatesCancels, KeptUntilTheLastReadOfTheRequestHasEnded) {
    ReplyGates gates;
    constexpr uint32_t kReads = 3;
    gates.readStarting(7, kReads);
    gates.addWaiter(7);
    ASSERT_TRUE(gates.cancel(7));
    for (uint32_t ended = 1; ended < kReads; ++ended) {
        gates.readEnded(7);
        EXPECT_EQ(gates.waiterForReply(7), nullptr)
            << "the cancel was forgotten after " << ended << " Read(s)";
    }
    gates.readEnded(7);
    EXPECT_NE(gates.waiterForReply(7), nullptr) << "the cancel outlived the request's Reads";
    // A request that starts no Read counts none.
    gates.readStarting(8, 0);
    ASSERT_TRUE(gates.cancel(8));
    EXPECT_NE(gates.waiterForReply(8), nullptr);
    gates.removeWaiter(7);
}

// ---- per thread -----------------------------------------------------------

TEST(ReplyGatesThreads, EachThreadHasItsOwnWaiterAndKeepsItAcrossAdds) {
    ReplyGates gates;
    Worker a, b;
    Waiter *wa = nullptr, *wa2 = nullptr, *wb = nullptr, *seenFromB = nullptr;
    a.run([&] {
        gates.addWaiter(5);
        wa = gates.waiterForReply(5);
        gates.addWaiter(6);  // a second add keeps the waiter
        wa2 = gates.waiterForReply(5);
    });
    b.run([&] { seenFromB = gates.waiterForReply(5); });
    ASSERT_NE(wa, nullptr);
    EXPECT_EQ(wa2, wa);
    EXPECT_EQ(seenFromB, nullptr) << "a reply found another thread's waiter";
    EXPECT_EQ(gates.waiterForReply(5), nullptr) << "the test's thread has no waiter";
    b.run([&] {
        gates.addWaiter(5);
        wb = gates.waiterForReply(5);
    });
    ASSERT_NE(wb, nullptr);
    EXPECT_NE(wb, wa);
    // Removing b's waiter leaves a's.
    b.run([&] { gates.removeWaiter(5); });
    Waiter* stillA = nullptr;
    a.run([&] { stillA = gates.waiterForReply(5); });
    EXPECT_EQ(stillA, wa);
}

// ---- which gates open -----------------------------------------------------

TEST(ReplyGatesOpening, ReleaseOpensOnlyTheGateWaitingForThatBuffer) {
    ReplyGates gates;
    Worker a, b, c;
    Waiter* wa = addWaiterOn(a, gates, 1);
    Waiter* wb = addWaiterOn(b, gates, 2);
    Waiter* wc = addWaiterOn(c, gates, 3);
    ASSERT_TRUE(wa && wb && wc);
    int bufferA = 0, bufferB = 0;
    // Each reply in flight has taken its gate and recorded its buffer; c has
    // taken its gate with nothing pending.
    for (Waiter* w : {wa, wb, wc}) ASSERT_TRUE(takeGate(w));
    gates.setPending(wa, &bufferA);
    gates.setPending(wb, &bufferB);

    gates.releaseWaiter(nullptr);  // a release of nothing opens nothing
    gates.releaseWaiter(&bufferA);
    EXPECT_TRUE(takeGate(wa)) << "the matching gate stayed shut";
    EXPECT_FALSE(takeGate(wb)) << "a gate waiting for another buffer opened";
    EXPECT_FALSE(takeGate(wc)) << "a gate with nothing pending opened";
    EXPECT_EQ(wa->pending, nullptr);
    EXPECT_EQ(wb->pending, &bufferB);
    // The same buffer released again opens nothing more.
    gates.releaseWaiter(&bufferA);
    EXPECT_FALSE(takeGate(wa));

    gates.releaseWaiter(&bufferB);
    EXPECT_TRUE(takeGate(wb));
    EXPECT_FALSE(takeGate(wc));
}

TEST(ReplyGatesOpening, OpenAllOpensEveryGateOnce) {
    ReplyGates gates;
    Worker a, b;
    Waiter* wa = addWaiterOn(a, gates, 1);
    Waiter* wb = addWaiterOn(b, gates, 2);
    ASSERT_TRUE(wa && wb);
    int buffer = 0;
    for (Waiter* w : {wa, wb}) ASSERT_TRUE(takeGate(w));
    gates.setPending(wa, &buffer);
    gates.openAll();
    for (Waiter* w : {wa, wb}) {
        EXPECT_TRUE(takeGate(w));
        EXPECT_FALSE(takeGate(w)) << "opened more than once";
    }
}

}  // namespace
