// SPDX-License-Identifier: MIT
// Every allocation a plugin's call into the core makes on the way in fails
// in turn: the data copy, the video source's entry, the queue's room, the
// cancelled cookie, the request's copy and call thread, and the reply waiter
// made on a Read's call thread. And the one allocation of delivery, the hold
// entry of a buffer a receiver keeps, made on the event handler thread. Each
// must come back as the status the rules give for want of memory (no
// exception may leave FlatPluginEvent), with every copy the core made freed
// exactly once and the core serving on afterwards.
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "copy_pool.h"
#include "fault_hooks.h"
#include "plugin_sandbox.h"
#include "service_core.h"
#include "tagged_data.h"
#include "trampoline.h"

namespace {

using kit::makeEvent;

constexpr uint32_t kSeqs = 256;
constexpr uint32_t kFirstFlush = 64;       // seqs of the events that show the core goes on
constexpr uint32_t kFirstKept = 160;       // seqs of the events the receiver keeps
constexpr uint32_t kKept = 80;             // more than the hold registry keeps spare entries
constexpr uint32_t kLength = 333;          // no other allocation of the test has this size
constexpr uint32_t kVideoSource = 0x7000;  // the first of the new sources, one per try
constexpr uint32_t kMaxTries = 60;

// Whether operator new allocates through the interposed malloc; a
// sanitizer's runtime defines operator new itself.
bool newGoesThroughMalloc() {
    faults_fail_thread_malloc(pthread_self(), 0);
    bool failed = false;
    try {
        void* block = ::operator new(24);
        ::operator delete(block);
    } catch (const std::bad_alloc&) {
        failed = true;
    }
    faults_disarm_thread_malloc();
    return failed;
}

// Sends as a plugin does: nothing thrown can pass a plugin's C code, so an
// exception out of FlatPluginEvent ends the process here as it would end the
// service.
int32_t sendAsPlugin(const _PlugInEvent& event) noexcept { return kit::send(event); }

class OutOfMemory : public ::testing::Test {
  protected:
    void SetUp() override {
        tags_track(freed, 1, kSeqs);
        faults_count_size(kLength);
    }
    void TearDown() override {
        faults_disarm_thread_malloc();
        faults_count_size(0);
        core.reset();
        tags_track(nullptr, 0, 0);
    }

    void start() {
        busyBefore = kit::busyCallThreads();
        // No memory-state document at the scheduler's first tick.
        std::ofstream(sandbox.root() + "/core.xml") << "<Kolt><Memory Throttling=\"0\"/></Kolt>";
        core = std::make_unique<ServiceCore>(sandbox.exePath());
        ASSERT_TRUE(core->Start());
        ASSERT_EQ(core->plugins().size(), 2u);
        ASSERT_TRUE(kit::waitUntil([&] { return receiver.calls("Read") >= 1; }));
        waitForParkedCallThreads();
    }
    // Every call thread of this core has returned from its call.
    void waitForParkedCallThreads() {
        ASSERT_TRUE(kit::waitUntil([&] { return kit::busyCallThreads() == busyBefore; }));
    }

    // Waits until every event queued so far has been delivered.
    void flush() {
        const uint32_t seq = nextFlush++;
        ASSERT_LT(seq, kSeqs);
        alignas(8) uint8_t buffer[64];
        kit::fillTagged(buffer, sizeof buffer, 0, seq);
        ASSERT_EQ(kit::send(makeEvent(sender.id, PE_SELECT_2, 0x2, buffer, sizeof buffer)), PE_OK);
        ASSERT_TRUE(kit::waitUntil([&] { return received(seq); }));
    }
    bool received(uint32_t seq) const { return delivery(seq).has_value(); }
    std::optional<kit::Call> delivery(uint32_t seq) const {
        for (const kit::Call& d : receiver.deliveries())
            if (d.tagged && d.tag.seq == seq) return d;
        return std::nullopt;
    }
    // After the stop: every flush event was delivered and freed once.
    void expectFlushesFreed() {
        ASSERT_LE(nextFlush, kFirstKept);
        for (uint32_t seq = kFirstFlush; seq < nextFlush; ++seq) EXPECT_EQ(freed[seq], 1) << "seq " << seq;
    }
    // Before the start: the receiver keeps the buffers of the flushes and of
    // useUpSpareHolds (a hold that ended would leave its entry spare).
    void keepFlushes() {
        receiver.deliver = [](const kit::Call& d) { return d.tagged && d.tag.seq >= kFirstFlush; };
    }
    // The receiver keeps more buffers than the hold registry has spare
    // entries, and every later flush, so that each hold entered takes a new
    // entry and its room; the stop frees them.
    void useUpSpareHolds() {
        // The core's own documents at start (the settings; no memory state
        // with throttling off) give their hold entries back when they have
        // been delivered: the flush after them is delivered later, so from
        // then on no spare entry comes back unseen.
        ASSERT_TRUE(kit::waitUntil([&] {
            for (const kit::Call& d : receiver.deliveries())
                if (!d.tagged && d.bytes.find("Throttling=") != std::string::npos) return true;
            return false;
        }));
        flush();
        alignas(8) uint8_t buffer[64];
        for (uint32_t seq = kFirstKept; seq < kFirstKept + kKept; ++seq) {
            kit::fillTagged(buffer, sizeof buffer, 0, seq);
            ASSERT_EQ(kit::send(makeEvent(sender.id, PE_SELECT_2, 0x2, buffer, sizeof buffer)), PE_OK);
        }
        ASSERT_TRUE(kit::waitUntil([&] { return received(kFirstKept + kKept - 1); }));
    }
    void expectKeptFreed() {
        for (uint32_t seq = kFirstKept; seq < kFirstKept + kKept; ++seq)
            EXPECT_EQ(freed[seq], 1) << "seq " << seq;
    }

    // Plugin names fit in a string's own room: a call into a plugin copies
    // its name before the test's callables run, and must not allocate then
    // (the tests fail allocations of a thread by their count).
    kit::Journal journal;
    kit::PluginSandbox sandbox;
    // Takes neither Reads nor Writes.
    kit::Plugin& sender = sandbox.add("sender.so", 0x1000);
    // Takes every event by Write and Reads; keeps nothing unless a test says so.
    kit::Plugin& receiver = sandbox.add("receiver.so", 0x1001).takeEverything();
    std::unique_ptr<ServiceCore> core;
    uint8_t freed[kSeqs] = {};
    uint32_t nextFlush = kFirstFlush;
    size_t busyBefore = 0;
};

// ---- the sender's own thread ----------------------------------------------

enum class Kind { Event, NewVideoSource, Cancel, Request };
// Cookies of the requests whose Reads the cancel case holds.
constexpr uint32_t kCancelCookies = 1000;
struct SendCase {
    const char* name;
    Kind kind;
    int32_t failedStatus;  // when one of its allocations failed
    // Allocations that must have been failed in turn: through malloc only,
    // and with operator new too.
    unsigned mallocFaults;
    unsigned allFaults;
};
void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendWithoutMemory : public OutOfMemory, public ::testing::WithParamInterface<SendCase> {};

TEST_P(SendWithoutMemory, EachAllocationFailsIntoItsStatus) {
    const SendCase& c = GetParam();
    const bool throughNew = newGoesThroughMalloc();
    std::mutex lock;
    std::vector<uint32_t> readSeqs;
    // A cancel is kept only while a Read with its cookie runs: each cancel
    // tried has one, held in the plugin until the end.
    std::condition_variable readsGo;
    bool releaseReads = false;
    unsigned heldReads = 0;
    receiver.read = [&](const PlugInReadIn& in) {
        if (in.replyCookie >= kCancelCookies) {
            std::unique_lock<std::mutex> hold(lock);
            ++heldReads;
            readsGo.wait(hold, [&] { return releaseReads; });
            return;
        }
        BufferTag tag;
        if (!kit::readTagged(in.data, in.length, tag)) return;
        std::lock_guard<std::mutex> hold(lock);
        readSeqs.push_back(tag.seq);
    };
    keepFlushes();
    start();
    useUpSpareHolds();

    std::map<uint32_t, unsigned long> copies;  // copies of each try's data the core made
    std::map<uint32_t, int32_t> statuses;      // each try's status
    unsigned loggingOnly = 0;
    unsigned faults = 0;
    uint32_t last = 0;
    for (uint32_t k = 0;; ++k) {
        ASSERT_LT(k, kMaxTries) << "the send never ran out of allocations to fail";
        alignas(8) uint8_t buffer[kLength];
        kit::fillTagged(buffer, kLength, 0, k);
        _PlugInEvent event;
        switch (c.kind) {
            case Kind::Event:
                event = makeEvent(sender.id, PE_SELECT_2, 0x2, buffer, kLength);
                break;
            case Kind::NewVideoSource:
                event = makeEvent(kVideoSource + k, PE_SELECT_1, PE_VIDEO_CLASS | 0x2, buffer, kLength);
                event.startMark = PE_START_MARK;
                break;
            case Kind::Cancel: {
                ASSERT_EQ(kit::send(makeEvent(0, PE_SELECT_2, 0x2, nullptr, 0, kCancelCookies + k)), PE_OK);
                ASSERT_TRUE(kit::waitUntil([&] {
                    std::lock_guard<std::mutex> hold(lock);
                    return heldReads == k + 1;
                }));
                event = makeEvent(0, PE_CANCEL, 0, nullptr, 0, kCancelCookies + k);
                break;
            }
            case Kind::Request:
                event = makeEvent(0, PE_SELECT_2, 0x2, buffer, kLength);
                break;
        }
        const unsigned long before = faults_sized_mallocs();
        faults_fail_thread_malloc(pthread_self(), k);
        const int32_t status = sendAsPlugin(event);
        const bool hit = faults_disarm_thread_malloc() == 0;
        copies[k] = faults_sized_mallocs() - before;
        if (!hit) {
            EXPECT_EQ(status, PE_OK) << "with every allocation it made";
            statuses[k] = status;
            last = k;
            break;
        }
        // An allocation whose loss costs only a log line (the message that
        // ends an episode of lost Reads) leaves the send taken; any other
        // gives the status.
        statuses[k] = status;
        if (status == PE_OK && c.kind == Kind::Request) {
            ++loggingOnly;
        } else {
            ++faults;
            EXPECT_EQ(status, c.failedStatus) << "allocation " << k << " failed";
        }
        flush();  // the core goes on
        if (c.kind == Kind::Request) waitForParkedCallThreads();
    }
    if (c.kind == Kind::Request) {
        ASSERT_TRUE(kit::waitUntil([&] {
            std::lock_guard<std::mutex> hold(lock);
            return !readSeqs.empty();
        }));
    }
    flush();
    EXPECT_GE(faults, throughNew ? c.allFaults : c.mallocFaults)
        << "fewer allocations failed than the send makes";
    EXPECT_LE(loggingOnly, 1u) << "more than the one message was all an allocation cost";

    {
        std::lock_guard<std::mutex> hold(lock);
        releaseReads = true;
    }
    readsGo.notify_all();
    core->Stop();
    for (uint32_t k = 0; k <= last; ++k) {
        EXPECT_LE(copies[k], 1u) << "try " << k;
        bool taken = false;
        if (c.kind == Kind::Request) {
            std::lock_guard<std::mutex> hold(lock);
            taken = std::count(readSeqs.begin(), readSeqs.end(), k) != 0;
        } else {
            taken = received(k);
        }
        // What the sender was told is what happened.
        EXPECT_EQ(taken, statuses[k] == PE_OK && c.kind != Kind::Cancel) << "try " << k;
        // A copy that was made is freed once, one never made never.
        EXPECT_EQ(freed[k], copies[k]) << "try " << k;
    }
    expectFlushesFreed();
    expectKeptFreed();
}

INSTANTIATE_TEST_SUITE_P(Cases, SendWithoutMemory,
                         ::testing::Values(
                             // The data copy.
                             SendCase{"Event", Kind::Event, PE_NO_MEMORY, 1, 1},
                             // The source's entry (with new), then as for an event.
                             SendCase{"StartMarkOfANewVideoSource", Kind::NewVideoSource, PE_NO_MEMORY, 1, 2},
                             // The cookie's entry; made with new only.
                             SendCase{"Cancel", Kind::Cancel, PE_NO_MEMORY, 0, 1},
                             // A request that cannot start its Read drops it, and the sender
                             // learns so. The copy is made with malloc, a call thread with new
                             // when none is parked (the call is built in its thread).
                             SendCase{"Request", Kind::Request, PE_NO_MEMORY, 1, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- the hold entry of a kept buffer, made on the event handler thread -----

// The receiver keeps a buffer when the spare entries are used up and the
// entry for its keep cannot be had: the keep is not lost from under the
// plugin. The buffer stays valid (it is never freed, a leak the core warns
// about), its later release is harmless, and delivery goes on.
TEST_F(OutOfMemory, KeepThatCannotBeRecordedLeavesTheBufferWithItsKeeper) {
    if (!newGoesThroughMalloc()) GTEST_SKIP() << "operator new does not allocate through malloc here";
    constexpr uint32_t kSeq = kFirstKept + kKept;  // kept, beyond the ones useUpSpareHolds keeps
    std::atomic<bool> armed{false};
    receiver.deliver = [&](const kit::Call& d) {
        if (!d.tagged) return false;
        if (d.tag.seq == kSeq) {
            // The next allocation of this thread is the keep's entry: the
            // plugin's Write returns from here without allocating.
            faults_fail_thread_malloc(pthread_self(), 0);
            armed.store(true);
            return true;
        }
        return d.tag.seq >= kFirstFlush;
    };
    start();
    useUpSpareHolds();
    alignas(8) uint8_t buffer[64];
    kit::fillTagged(buffer, sizeof buffer, 0, kSeq);
    const unsigned long injectedBefore = faults_injected();
    ASSERT_EQ(kit::send(makeEvent(sender.id, PE_SELECT_2, 0x2, buffer, sizeof buffer)), PE_OK);
    ASSERT_TRUE(kit::waitUntil([&] { return received(kSeq); }));
    flush();
    ASSERT_TRUE(armed.load());
    EXPECT_EQ(faults_disarm_thread_malloc(), 0) << "the keep made no allocation";
    EXPECT_EQ(faults_injected(), injectedBefore + 1);
    const std::optional<kit::Call> keep = delivery(kSeq);
    ASSERT_TRUE(keep.has_value());
    void* kept = const_cast<void*>(keep->data);
    ASSERT_NE(kept, nullptr);
    // Still the copy it was given, and a release of it frees nothing.
    BufferTag tag;
    ASSERT_TRUE(kit::readTagged(kept, sizeof buffer, tag));
    EXPECT_EQ(tag.seq, kSeq);
    EXPECT_EQ(receiver.release(kept), PE_OK);
    flush();
    core->Stop();
    EXPECT_EQ(freed[kSeq], 0) << "a buffer whose keep was not recorded was freed";
    ASSERT_TRUE(kit::readTagged(kept, sizeof buffer, tag));
    // The test ends the copy the core let go of, as the core ends its copies.
    CopyPool().put(kept);
    expectFlushesFreed();
    expectKeptFreed();
}

// ---- the reply waiter, made on a request Read's call thread ----------------

TEST_F(OutOfMemory, ReplyWaiterThatCannotBeMadeLeavesTheReadWithoutWaiter) {
    if (!newGoesThroughMalloc()) GTEST_SKIP() << "operator new does not allocate through malloc here";
    struct Reply {
        bool faultLeft;  // the fault was still armed when the Read began
        pthread_t thread;
        int32_t status;
        uint32_t seq;
    };
    std::mutex lock;
    std::vector<Reply> replies;
    // Whether the fault was still armed as the request Read came in: looked
    // at first thing in the call, before the double records it (which
    // allocates on this thread). One request runs at a time.
    std::atomic<bool> faultLeft{false};
    receiver.entered = [&](PlugInEntry entry, const void* in, const void*) {
        if (entry == PLUGIN_ENTRY_READ && static_cast<const PlugInReadIn*>(in)->replyCookie != 0)
            faultLeft = faults_disarm_thread_malloc() != 0;
    };
    receiver.read = [&](const PlugInReadIn& in) {
        if (in.replyCookie == 0) return;  // the start-up Read
        const bool left = faultLeft.load();
        const uint32_t seq = in.replyCookie - 1000;
        alignas(8) uint8_t buffer[kLength];
        kit::fillTagged(buffer, kLength, 0, seq);
        const int32_t status =
            receiver.send(makeEvent(receiver.id, PE_SELECT_2, 0x2, buffer, kLength, in.replyCookie));
        std::lock_guard<std::mutex> hold(lock);
        replies.push_back({left, pthread_self(), status, seq});
    };
    start();
    auto request = [&](uint32_t seq) {
        ASSERT_EQ(kit::send(makeEvent(0, PE_SELECT_2, 0x2, nullptr, 0, 1000 + seq)), PE_OK);
        ASSERT_TRUE(kit::waitUntil([&] {
            std::lock_guard<std::mutex> hold(lock);
            return replies.size() == seq + 1;
        }));
        waitForParkedCallThreads();
    };
    // A first request finds the call thread that the next one will run on:
    // the thread parked last is the first taken.
    request(0);
    pthread_t thread;
    {
        std::lock_guard<std::mutex> hold(lock);
        ASSERT_EQ(replies[0].status, PE_OK);
        thread = replies[0].thread;
    }

    unsigned faults = 0;
    uint32_t seq = 1;
    for (;; ++seq) {
        ASSERT_LT(seq, kMaxTries) << "the Read never ran out of allocations to fail";
        faults_fail_thread_malloc(thread, seq - 1);
        request(seq);
        Reply r;
        {
            std::lock_guard<std::mutex> hold(lock);
            r = replies[seq];
        }
        ASSERT_TRUE(pthread_equal(r.thread, thread)) << "the Read ran on another call thread";
        if (r.faultLeft) {
            EXPECT_EQ(r.status, PE_OK) << "with every allocation before the Read";
            break;
        }
        ++faults;
        EXPECT_EQ(r.status, PE_NO_WAITER) << "allocation " << seq - 1 << " of the call thread failed";
    }
    // The waiter's entry and the waiter itself.
    EXPECT_GE(faults, 2u);
    flush();

    core->Stop();
    for (uint32_t s = 0; s <= seq; ++s) {
        EXPECT_EQ(received(s), s == 0 || s == seq) << "reply " << s;
        EXPECT_EQ(freed[s], 1) << "the copy of reply " << s;
    }
    expectFlushesFreed();
}

}  // namespace
