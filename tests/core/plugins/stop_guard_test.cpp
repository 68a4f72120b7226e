// SPDX-License-Identifier: MIT
// The watch over the stop's calls, with a short bound: calls that return are
// made on the calling thread and nothing is given up; a call that never
// returns is given up on, and the stop resumes on another thread from the
// next step, where a second call that never returns is given up on too.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "pt.h"
#include "stop_guard.h"

namespace {

using namespace std::chrono_literals;

// Short, yet long beside a call that returns at once on a loaded machine.
constexpr auto kBound = 500ms;

// What the resumed stops saw, in order.
struct Resumes {
    std::mutex lock;
    std::vector<size_t> steps;
    std::vector<pthread_t> threads;
    pt::semaphore arrived;

    void add(size_t step) {
        {
            std::lock_guard<std::mutex> hold(lock);
            steps.push_back(step);
            threads.push_back(pthread_self());
        }
        arrived.post();
    }
};

TEST(StopGuard, CallsThatReturnRunOnTheCallingThreadAndNothingIsGivenUp) {
    Resumes resumes;
    StopGuard guard(kBound, [&](size_t step, std::chrono::milliseconds) { resumes.add(step); });
    ASSERT_TRUE(guard.arm());
    std::vector<size_t> made;
    const pthread_t self = pthread_self();
    // Longer together than the bound, each well within it: the bound is
    // each call's. The time the calls take is what this case is about, so
    // each takes a quarter of the bound by the clock (no condition stands
    // for that); a guard that counted from the first call would give up on
    // the fifth.
    for (size_t step = 0; step < 5; ++step)
        guard.call(step, [&] {
            EXPECT_TRUE(pthread_equal(pthread_self(), self));
            made.push_back(step);
            std::this_thread::sleep_for(kBound / 4);
        });
    guard.disarm();
    EXPECT_EQ(made, (std::vector<size_t>{0, 1, 2, 3, 4}));
    std::lock_guard<std::mutex> hold(resumes.lock);
    EXPECT_TRUE(resumes.steps.empty());
}

// A stop whose steps 1 and 3 never return. Never freed: the threads left
// inside those calls refer to it, and they end with the test process.
struct HeldStop {
    Resumes resumes;
    // Never posted: one for each call that never returns, since a semaphore
    // has one waiter at a time.
    pt::semaphore neverOne, neverThree;
    pt::semaphore finished;  // the last resumed stop has made its call and ended the watch
    std::atomic<StopGuard*> guard{nullptr};
    std::atomic<bool> lastMade{false};
};

TEST(StopGuard, CallsThatNeverReturnAreGivenUpOneAfterAnother) {
    HeldStop* held = new HeldStop;
    held->guard.store(new StopGuard(kBound, [held](size_t step, std::chrono::milliseconds ran) {
        EXPECT_GE(ran, kBound) << "given up on before its bound";
        held->resumes.add(step);
        StopGuard& guard = *held->guard.load();
        if (step == 1) {
            guard.call(2, [] {});
            guard.call(3, [held] { held->neverThree.wait(); });
            ADD_FAILURE() << "the thread of a call given up on came back";
            return;
        }
        guard.call(4, [held] { held->lastMade.store(true); });
        guard.disarm();
        held->finished.post();
    }));
    ASSERT_TRUE(held->guard.load()->arm());
    std::thread stopper([held] {
        StopGuard& guard = *held->guard.load();
        guard.call(0, [] {});
        guard.call(1, [held] { held->neverOne.wait(); });
        ADD_FAILURE() << "the thread of a call given up on came back";
    });
    stopper.detach();
    ASSERT_TRUE(held->finished.wait(20000)) << "the stop did not go on after the second call given up on";
    EXPECT_TRUE(held->lastMade.load());
    std::lock_guard<std::mutex> hold(held->resumes.lock);
    EXPECT_EQ(held->resumes.steps, (std::vector<size_t>{1, 3}));
    ASSERT_EQ(held->resumes.threads.size(), 2u);
    EXPECT_FALSE(pthread_equal(held->resumes.threads[0], held->resumes.threads[1]));
}

}  // namespace
