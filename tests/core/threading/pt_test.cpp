// SPDX-License-Identifier: MIT
// The threading layer, one row per promise the core relies on: thread
// ownership and flags, relax waits, identity, semaphore counting, triggers
// and sleeping.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <ostream>
#include <thread>
#include <vector>

#include "kit.h"
#include "pt.h"
#include "wait.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls until `done` holds; the limit only keeps a broken layer from hanging.
bool eventually(const std::function<bool()>& done) {
    const auto until = Clock::now() + 10s;
    // The condition is checked before the clock, so one that already holds succeeds without any
    // sleep.
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Waits until the thread whose kernel ID `tid` receives has set it and then
// sleeps: blocked in the wait under test, so that "not yet" means "blocked".
bool parked(const std::atomic<long>& tid) {
    // Zero means that the thread has not stored its ID yet; the order of the two checks keeps
    // waitUntilAsleep from being asked about thread 0.
    return eventually([&] { return tid.load() != 0; }) && kit::waitUntilAsleep(tid.load());
}

// Runs `wait` on a thread of its own: it must block there (the thread parks
// in it and it has not returned) until `release` lets it go.
void expectBlocksUntilReleased(const std::function<void()>& wait, const std::function<void()>& release) {
    std::atomic<bool> returned{false};
    std::atomic<long> waiterTid{0};
    std::thread waiter([&] {
        waiterTid = kit::currentTid();
        wait();
        returned = true;
    });
    // These are EXPECT and not ASSERT checks on purpose: returning early would skip the release
    // and the join, and destroying a joinable std::thread terminates the program.
    EXPECT_TRUE(parked(waiterTid)) << "the waiting thread never parked";
    EXPECT_FALSE(returned) << "the wait returned before its release";
    release();
    waiter.join();
    EXPECT_TRUE(returned);
}

// A thread whose body runs the given function.
class Body : public pt::thread {
  public:
    // A non-null deleted also tells the destructor that the object is self-deleting, so it must be
    // given exactly when autofree is true. The counter it points to has to outlive the object.
    Body(bool autofree, std::function<void(Body&)> body, std::atomic<int>* deleted = nullptr)
        : pt::thread(autofree), m_body(std::move(body)), m_deleted(deleted) {}
    ~Body() override {
        // An owned thread must have ended before the members go, since execute and cleanup still
        // use them. A self-deleting object is destroyed on its own thread, where this wait would
        // be a wait for itself.
        if (!autofreeObject()) waitfor();
        // Reports the deletion and its verdict in one store: 1 if cleanup ran after execute on the
        // same thread, 2 if it did not. The row that reads it starts from 0, meaning not deleted
        // yet.
        if (m_deleted) m_deleted->store(m_cleanedOnSameThread ? 1 : 2);
    }
    // Lets a body function call relax on its own thread object. The rows expect true when a signal
    // ended the wait and false when the time ran out.
    bool relaxFor(int ms) { return relax(ms); }
    std::atomic<bool> executed{false};

  protected:
    void execute() override {
        m_executeThread = pthread_self();
        m_body(*this);
        executed = true;
    }
    // Testing executed first means that m_executeThread is compared only after execute has set it.
    void cleanup() override { m_cleanedOnSameThread = executed && pt::pthrequal(m_executeThread); }

  private:
    bool autofreeObject() const { return m_deleted != nullptr; }
    std::function<void(Body&)> m_body;
    std::atomic<int>* m_deleted;
    pthread_t m_executeThread{};
    bool m_cleanedOnSameThread = false;
};

// The name becomes part of the GoogleTest name, so it may hold only letters, digits and
// underscores, and must be unique in the table.
struct Row {
    const char* name;
    std::function<void()> check;
};

std::ostream& operator<<(std::ostream& os, const Row& r) { return os << r.name; }

// Each check is a void function because a failing ASSERT returns from the function it stands in;
// here that ends just the one row.
const Row kRows[] = {
    {"SelfDeletingThreadDeletesItselfAfterCleanupOnItsOwnThread",
     [] {
         std::atomic<int> deleted{0};
         auto* t = new Body(
             true, [](Body&) {}, &deleted);
         // Once started, the object may delete itself at any moment, so from here on only the
         // deleted counter is read and never t.
         ASSERT_TRUE(t->start());
         ASSERT_TRUE(eventually([&] { return deleted.load() != 0; }));
         EXPECT_EQ(deleted.load(), 1) << "cleanup did not run after execute on the thread";
     }},
    {"OwnedThreadReportsFinishedOnlyOnceItsBodyHasEnded",
     [] {
         // The flags are declared before the thread object and so destroyed after it; its
         // destructor waits for the body, which reads them until the end.
         std::atomic<bool> release{false}, inBody{false};
         Body t(false, [&](Body&) {
             inBody = true;
             while (!release) std::this_thread::sleep_for(1ms);
         });
         EXPECT_FALSE(t.get_running());
         ASSERT_TRUE(t.start());
         EXPECT_TRUE(t.get_running());
         EXPECT_FALSE(t.start()) << "a thread object started twice";
         // Without this wait the next check could pass merely because the body had not begun.
         ASSERT_TRUE(eventually([&] { return inBody.load(); }));
         EXPECT_FALSE(t.get_finished());
         release = true;
         EXPECT_TRUE(eventually([&] { return t.get_finished(); }));
         EXPECT_TRUE(t.executed);
     }},
    {"WaitforBlocksUntilTheThreadHasEnded",
     [] {
         std::atomic<bool> release{false};
         Body t(false, [&](Body&) {
             while (!release) std::this_thread::sleep_for(1ms);
         });
         ASSERT_TRUE(t.start());
         // A separate thread calls waitfor and must be seen asleep in it while the body still
         // loops; only then is the body let go.
         expectBlocksUntilReleased([&] { t.waitfor(); }, [&] { release = true; });
         EXPECT_TRUE(t.executed);
         t.waitfor();  // a second wait returns at once
     }},
    {"SignalSetsTheFlagAndEndsARelaxWaitEarly",
     [] {
         std::atomic<int> relaxResult{-1};
         std::atomic<long> bodyTid{0};
         Body t(false, [&](Body& self) {
             bodyTid = kit::currentTid();
             // Ten minutes is far beyond the ten-second limit of eventually, so a finish seen in
             // time can only come from the signal.
             relaxResult = self.relaxFor(600000) ? 1 : 0;
         });
         EXPECT_FALSE(t.get_signaled());
         ASSERT_TRUE(t.start());
         ASSERT_TRUE(parked(bodyTid));
         // The result is still -1 as long as relax has not returned; 0 or 1 here would mean that
         // it ended before the signal.
         EXPECT_EQ(relaxResult.load(), -1) << "the relax wait ended by itself";
         t.signal();
         EXPECT_TRUE(t.get_signaled());
         ASSERT_TRUE(eventually([&] { return t.get_finished(); }));
         EXPECT_EQ(relaxResult.load(), 1);
     }},
    {"RelaxWithoutSignalEndsWhenItsTimeIsUp",
     [] {
         std::atomic<int> relaxResult{-1};
         Body t(false, [&](Body& self) { relaxResult = self.relaxFor(20) ? 1 : 0; });
         ASSERT_TRUE(t.start());
         ASSERT_TRUE(eventually([&] { return t.get_finished(); }));
         EXPECT_EQ(relaxResult.load(), 0);
         // Running out of time must not set the signal flag.
         EXPECT_FALSE(t.get_signaled());
     }},
    {"SignalBeforeRelaxStillEndsTheNextRelax",
     [] {
         std::atomic<bool> go{false};
         std::atomic<int> relaxResult{-1};
         Body t(false, [&](Body& self) {
             while (!go) std::this_thread::sleep_for(1ms);
             relaxResult = self.relaxFor(600000) ? 1 : 0;
         });
         ASSERT_TRUE(t.start());
         // The body spins on go until after this call, so the signal surely comes before relax
         // begins and has to be remembered.
         t.signal();
         go = true;
         ASSERT_TRUE(eventually([&] { return t.get_finished(); }));
         EXPECT_EQ(relaxResult.load(), 1);
     }},
    {"PthrequalIsTrueOnlyForTheCallingThread",
     [] {
         const pt::threadid self = pthread_self();
         EXPECT_TRUE(pt::pthrequal(self));
         // Both start with the wrong answer, so the row fails unless the other thread really
         // stores its results.
         bool onOther = true, ownOnOther = false;
         std::thread other([&] {
             onOther = pt::pthrequal(self);
             ownOnOther = pt::pthrequal(pthread_self());
         });
         other.join();
         EXPECT_FALSE(onOther);
         EXPECT_TRUE(ownOnOther);
     }},
    {"SemaphoreCountsUnitsAndBlocksAtZero",
     [] {
         // Two units for four waits: the taker passes twice, sleeps in the third wait, and needs
         // both later posts to reach 4.
         pt::semaphore sem(2);
         std::atomic<int> taken{0};
         std::atomic<long> takerTid{0};
         std::thread taker([&] {
             takerTid = kit::currentTid();
             for (int i = 0; i < 4; ++i) {
                 sem.wait();
                 ++taken;
             }
         });
         // Waiting for the count first matters, as the thread has to be past its two free units
         // before its sleep says anything about an empty semaphore.
         ASSERT_TRUE(eventually([&] { return taken.load() == 2; }));
         ASSERT_TRUE(parked(takerTid));
         EXPECT_EQ(taken.load(), 2) << "a wait took a unit that was never posted";
         sem.post();
         sem.post();  // posts do not block, and each one counts
         taker.join();
         EXPECT_EQ(taken.load(), 4);
     }},
    {"SemaphoreTimedWaitTakesAUnitOrEndsAtItsTimeTakingNone",
     [] {
         pt::semaphore sem;
         // A semaphore made without an argument starts with no units, so both the short wait and
         // the zero wait, which only polls, must fail.
         EXPECT_FALSE(sem.wait(20)) << "a unit that was never posted";
         EXPECT_FALSE(sem.wait(0));
         sem.post();
         sem.post();
         // Two posts pay for exactly two waits: the long one returns at once, the first poll takes
         // the other unit, and the second poll finds none.
         EXPECT_TRUE(sem.wait(600000));
         EXPECT_TRUE(sem.wait(0)) << "the second post was lost";
         EXPECT_FALSE(sem.wait(0)) << "a wait took a unit twice";
         std::atomic<long> waiterTid{0};
         std::atomic<int> result{-1};
         std::thread waiter([&] {
             waiterTid = kit::currentTid();
             result = sem.wait(600000) ? 1 : 0;
         });
         ASSERT_TRUE(parked(waiterTid));
         sem.post();  // wakes the sleeping timed wait
         waiter.join();
         EXPECT_EQ(result.load(), 1);
     }},
    {"SemaphorePostsRacingTheWaiterAreNeitherLostNorDoubled",
     [] {
         // Two threads hand a turn back and forth: a post that came while
         // its waiter was going to sleep and was lost leaves both asleep.
         pt::semaphore ping, pong;
         // Many turns are needed to hit the short moment between a waiter's check of the count and
         // its sleep.
         constexpr int kTurns = 20000;
         std::atomic<int> turns{0};
         std::thread other([&] {
             for (int i = 0; i < kTurns; ++i) {
                 // Timed and untimed waits in turn: both must see every post.
                 if (i % 2 == 0)
                     ping.wait();
                 else
                     while (!ping.wait(1)) {
                     }
                 pong.post();
             }
         });
         for (int i = 0; i < kTurns; ++i) {
             ping.post();
             pong.wait();
             ++turns;
         }
         other.join();
         EXPECT_EQ(turns.load(), kTurns);
         // Each post was matched by one wait, so a unit left in either semaphore would be a post
         // counted twice.
         EXPECT_FALSE(ping.wait(0));
         EXPECT_FALSE(pong.wait(0));
     }},
    {"SemaphoreMayBeDestroyedOnceItsWaitHasReturned",
     [] {
         // A parked call thread ends, and deletes its semaphore with it, as
         // soon as its wait returns, while the post that woke it may not
         // have returned yet.
         for (int i = 0; i < 2000; ++i) {
             auto* sem = new pt::semaphore;
             std::thread waiter([sem] {
                 sem->wait();
                 delete sem;
             });
             // The waiter owns the semaphore from here on, so this thread must not touch it after
             // the post; the repeats vary which side finishes first.
             sem->post();
             waiter.join();
         }
     }},
    {"AutoResetTriggerCountsSeveralPostsOnce",
     [] {
         // The first argument chooses auto-reset, the second whether the trigger starts set. Three
         // posts before any wait leave it merely set, so one wait passes and the next blocks until
         // the fourth post.
         pt::trigger trig(true, false);
         trig.post();
         trig.post();
         trig.post();
         std::atomic<int> woken{0};
         std::atomic<long> waiterTid{0};
         std::thread waiter([&] {
             waiterTid = kit::currentTid();
             trig.wait();
             ++woken;
             trig.wait();
             ++woken;
         });
         // The first wake is awaited before looking for sleep, so that the sleep seen is that of
         // the second wait.
         ASSERT_TRUE(eventually([&] { return woken.load() == 1; }));
         ASSERT_TRUE(parked(waiterTid));
         EXPECT_EQ(woken.load(), 1) << "several posts before a wait counted more than once";
         trig.post();
         waiter.join();
         EXPECT_EQ(woken.load(), 2);
     }},
    {"TriggerWaitBlocksUntilPostedFromAnotherThread",
     [] {
         pt::trigger trig(true, false);
         expectBlocksUntilReleased([&] { trig.wait(); }, [&] { trig.post(); });
     }},
    {"ManualTriggerStaysSetUntilReset",
     [] {
         // Created already set, so two waits in a row pass with no post at all; after reset the
         // same wait must block again.
         pt::trigger trig(false, true);
         trig.wait();
         trig.wait();
         trig.reset();
         expectBlocksUntilReleased([&] { trig.wait(); }, [&] { trig.post(); });
     }},
    {"ManualTriggerPostWakesEveryWaiter",
     [] {
         pt::trigger trig(false, false);
         std::atomic<long> tids[3] = {{0}, {0}, {0}};
         std::atomic<int> woken{0};
         std::vector<std::thread> waiters;
         for (auto& tid : tids)
             waiters.emplace_back([&] {
                 // The captured tid refers to this waiter's own array element, so it stays valid
                 // after the loop has moved on.
                 tid = kit::currentTid();
                 trig.wait();
                 ++woken;
             });
         // All three must be asleep before the single post, or a late one would pass simply
         // because the trigger stays set.
         for (auto& tid : tids) ASSERT_TRUE(parked(tid));
         EXPECT_EQ(woken.load(), 0);
         trig.post();
         for (auto& waiter : waiters) waiter.join();
         EXPECT_EQ(woken.load(), 3);
     }},
    {"AutoResetTriggerPostsRacingTheWaiterAreNotLost",
     [] {
         // The event handler thread's way: each post comes while the waiter
         // may be on its way to sleep; a lost one leaves both asleep.
         pt::trigger trig(true, false);
         // The answer after each wake keeps at most one post outstanding; otherwise the auto-reset
         // trigger would merge two posts and the waiter would run short of its turns.
         pt::semaphore back;
         constexpr int kTurns = 20000;
         std::thread waiter([&] {
             for (int i = 0; i < kTurns; ++i) {
                 trig.wait();
                 back.post();
             }
         });
         for (int i = 0; i < kTurns; ++i) {
             trig.post();
             back.wait();
         }
         waiter.join();
         EXPECT_FALSE(back.wait(0));
     }},
    {"PsleepSleepsAtLeastTheGivenTime",
     [] {
         const auto begin = Clock::now();
         pt::psleep(30);
         // Only the lower bound is checked, since a busy machine may wake the thread much later.
         EXPECT_GE(Clock::now() - begin, 30ms);
     }},
};

class ThreadingLayerTest : public ::testing::TestWithParam<Row> {};

TEST_P(ThreadingLayerTest, BehavesAsTheCoreRelies) { GetParam().check(); }

INSTANTIATE_TEST_SUITE_P(Pt, ThreadingLayerTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
