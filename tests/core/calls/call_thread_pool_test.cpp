// SPDX-License-Identifier: MIT
// The pool of call threads on its own: calls started through it (as the
// core starts IOCTL request 1) with an entry point of the test's, the reuse
// of parked threads, the counts, and a thread that cannot be started.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <vurevevuvo/plugin.h>

#include "call_admission.h"
#include "call_thread_pool.h"
#include "fault_hooks.h"
#include "plugin_call.h"
#include "reply_gates.h"
#include "wait.h"

namespace {

// What the entry point saw; one call at a time in these tests.
std::atomic<int> g_calls{0};
std::atomic<pthread_t> g_thread{};
std::atomic<uint32_t> g_request{0};
std::atomic<bool> g_block{false};

int32_t ioctlEntry(void* in, void*) {
    g_request = static_cast<PlugInIoctlIn*>(in)->request;
    g_thread = pthread_self();
    ++g_calls;
    while (g_block.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return 0;
}

// Polls for at most 20 s (only a broken pool takes that long).
bool waitUntil(const std::function<bool()>& done) {
    return vrv::pollUntil(vrv::deadlineIn(std::chrono::seconds(20)), 1, done);
}

class CallThreadPool : public ::testing::Test {
  protected:
    void SetUp() override {
        g_calls = 0;
        g_block = false;
    }
    void TearDown() override {
        g_block = false;
        faults_fail_thread_starts(0);
        // Every call has ended before the test's objects go.
        EXPECT_TRUE(waitUntil([&] { return admission->running() == 0; }));
    }
    pt::thread* startCall() { return startIoctlStart(gates, ioctlEntry, admission); }

    std::shared_ptr<ReplyGates> gates = std::make_shared<ReplyGates>();
    std::shared_ptr<CallAdmission> admission = std::make_shared<CallAdmission>();
};

TEST_F(CallThreadPool, CallRunsOnAThreadOfItsOwnAndLeavesItsAdmission) {
    g_block = true;
    const CallThreadCounts before = callThreadCounts();
    ASSERT_NE(startCall(), nullptr);
    ASSERT_TRUE(waitUntil([] { return g_calls.load() == 1; }));
    EXPECT_EQ(g_request.load(), static_cast<uint32_t>(PE_IOCTL_START));
    EXPECT_FALSE(pthread_equal(g_thread.load(), pthread_self()));
    EXPECT_EQ(admission->running(), 1u) << "a running call is counted";
    const CallThreadCounts during = callThreadCounts();
    EXPECT_EQ(during.alive - during.parked, before.alive - before.parked + 1) << "one thread runs the call";
    g_block = false;
    EXPECT_TRUE(waitUntil([&] { return admission->running() == 0; }));
}

TEST_F(CallThreadPool, ParkedThreadRunsTheNextCall) {
    ASSERT_NE(startCall(), nullptr);
    ASSERT_TRUE(waitUntil([] { return g_calls.load() == 1; }));
    const pthread_t first = g_thread.load();
    // The thread parks once its call has ended.
    ASSERT_TRUE(waitUntil([] { return callThreadCounts().parked >= 1; }));
    const unsigned long startedBefore = faults_threads_started();
    const CallThreadCounts parked = callThreadCounts();

    ASSERT_NE(startCall(), nullptr);
    ASSERT_TRUE(waitUntil([] { return g_calls.load() == 2; }));
    EXPECT_EQ(faults_threads_started(), startedBefore) << "a new thread was started while one was parked";
    if (parked.parked == 1) {
        EXPECT_TRUE(pthread_equal(g_thread.load(), first)) << "the call did not run on the parked thread";
    }
    EXPECT_TRUE(waitUntil([&] { return callThreadCounts().parked == parked.parked; }))
        << "the reused thread did not park again";
    EXPECT_EQ(callThreadCounts().alive, parked.alive) << "threads were added or lost";
}

TEST_F(CallThreadPool, BusyThreadsAreCountedAliveAndNotParked) {
    g_block = true;
    const CallThreadCounts before = callThreadCounts();
    ASSERT_NE(startCall(), nullptr);
    ASSERT_TRUE(waitUntil([] { return g_calls.load() == 1; }));
    // The second call must run beside the blocked first one.
    ASSERT_NE(startCall(), nullptr);
    ASSERT_TRUE(waitUntil([] { return g_calls.load() == 2; }));
    const CallThreadCounts during = callThreadCounts();
    EXPECT_EQ(during.alive - during.parked, before.alive - before.parked + 2);
    EXPECT_GE(during.alive, 2u);
    g_block = false;
    ASSERT_TRUE(waitUntil([&] { return admission->running() == 0; }));
    EXPECT_TRUE(waitUntil([&] {
        const CallThreadCounts after = callThreadCounts();
        return after.alive - after.parked == before.alive - before.parked;
    })) << "a thread whose call ended neither parked nor ended";
}

TEST_F(CallThreadPool, ThreadThatCannotStartGivesNullAndTheCallNeverRuns) {
    // With a thread parked the pool starts none; ctest runs each case in a
    // process of its own, where none is.
    if (callThreadCounts().parked != 0) GTEST_SKIP() << "needs a process with no parked call thread";
    faults_fail_thread_starts(1);
    EXPECT_EQ(startCall(), nullptr);
    EXPECT_EQ(faults_thread_starts_armed(), 0) << "no thread start was tried";
    EXPECT_EQ(admission->running(), 0u) << "the call that never ran still counts as running";
    EXPECT_EQ(callThreadCounts().alive, 0u);
    // The pool goes on.
    ASSERT_NE(startCall(), nullptr);
    EXPECT_TRUE(waitUntil([] { return g_calls.load() == 1; }));
}

}  // namespace
