// The hold registry on its own: pairs held and released, duplicates removed
// together, the last release handing the free to its caller; the call slot
// that stands for a receiver's hold during its call, and the pass that makes
// an entry only for a buffer a receiver keeps; freeAll; and releases from
// another thread at random moments around the calls, with every buffer freed
// exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "hold_registry.h"

namespace {

constexpr uint32_t kCore = 0;  // the core's own holder ID (PE_CORE_ID)

enum class Op { Hold, Release, Begin, End, Pass };
struct Step {
    Op op;
    int buffer;       // index into the case's buffers; -1 for null
    uint32_t holder;  // holder, or keepData for End
    bool expect;      // what Release and Pass return
};

Step hold(int b, uint32_t holder) { return {Op::Hold, b, holder, true}; }
Step release(int b, uint32_t holder, bool frees) { return {Op::Release, b, holder, frees}; }
Step begin(int b, uint32_t holder) { return {Op::Begin, b, holder, true}; }
Step end(bool kept) { return {Op::End, 0, kept ? 1u : 0u, true}; }
// The end of the pass over buffer b: frees when no one else holds it.
Step pass(int b, bool frees) { return {Op::Pass, b, kCore, frees}; }

TEST(HoldRegistry, Cases) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"the last release frees",
         {hold(0, kCore), hold(0, 1), release(0, kCore, false), release(0, 1, true)}},
        {"duplicates go with one release",
         {hold(0, kCore), hold(0, 1), hold(0, 1), release(0, 1, false), release(0, kCore, true)}},
        {"a release by no holder",
         {hold(0, kCore), release(0, 7, false), release(0, 7, false), release(0, kCore, true)}},
        {"a buffer never held", {hold(0, kCore), release(1, 1, false), release(0, kCore, true)}},
        {"null buffers", {hold(-1, 1), release(-1, 1, false), begin(-1, 1), end(true), pass(-1, false)}},
        {"a pass nobody kept frees at its end",
         {begin(0, 1), end(false), begin(0, 2), end(false), pass(0, true)}},
        {"a kept call leaves a pair", {begin(0, 1), end(true), pass(0, false), release(0, 1, true)}},
        {"released before the pass ends", {begin(0, 1), end(true), release(0, 1, false), pass(0, true)}},
        {"two keepers",
         {begin(0, 1), end(true), begin(0, 2), end(true), pass(0, false), release(0, 2, false),
          release(0, 1, true)}},
        {"a call not kept leaves none", {begin(0, 1), end(false), release(0, 1, false), pass(0, true)}},
        {"released during the call, then kept",
         {begin(0, 1), release(0, 1, false), end(true), pass(0, true)}},
        {"another keeper's release during a later call",
         {begin(0, 2), end(true), begin(0, 1), release(0, 2, false), end(true), pass(0, false),
          release(0, 1, true)}},
        {"a release of another buffer during the call",
         {hold(1, 1), begin(0, 1), release(1, 1, true), end(true), pass(0, false), release(0, 1, true)}},
        {"a mark never reaches the next call",
         {begin(0, 1), release(0, 1, false), end(false), begin(0, 2), end(true), pass(0, false),
          release(0, 2, true)}},
        {"a kept pair and an earlier pair of the same holder",
         {hold(0, 1), begin(0, 1), end(true), release(0, 1, false), pass(0, true)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldRegistry holds;
        std::vector<void*> buffers{std::malloc(16), std::malloc(16)};
        std::vector<int> frees(buffers.size(), 0);
        auto at = [&](int b) { return b < 0 ? nullptr : buffers[b]; };
        for (const Step& s : c.steps) {
            switch (s.op) {
                case Op::Hold:
                    ASSERT_TRUE(holds.hold(at(s.buffer), s.holder));
                    break;
                case Op::Release: {
                    const bool freed = holds.release(at(s.buffer), s.holder);
                    EXPECT_EQ(freed, s.expect) << "release of " << s.buffer << " by " << s.holder;
                    if (freed) ++frees[s.buffer];
                    break;
                }
                case Op::Begin:
                    holds.beginCall(at(s.buffer), s.holder);
                    break;
                case Op::End:
                    holds.endCall(s.holder != 0, 4);
                    break;
                case Op::Pass: {
                    const bool freed = holds.endPass(at(s.buffer));
                    EXPECT_EQ(freed, s.expect) << "end of the pass over " << s.buffer;
                    if (freed) ++frees[s.buffer];
                    break;
                }
            }
        }
        EXPECT_EQ(holds.size(), 0u) << "a pair is left";
        for (size_t b = 0; b < buffers.size(); ++b) {
            EXPECT_LE(frees[b], 1) << "buffer " << b << " freed twice";
            std::free(buffers[b]);
        }
    }
}

// freeAll frees every buffer still held once, duplicates and all, but the
// one it is told to spare.
TEST(HoldRegistry, FreeAllFreesEachOnceButTheSpare) {
    for (const bool withSpare : {false, true}) {
        HoldRegistry holds;
        std::vector<void*> buffers;
        for (int i = 0; i < 100; ++i) {
            buffers.push_back(std::malloc(32));
            ASSERT_TRUE(holds.hold(buffers.back(), kCore));
            holds.hold(buffers.back(), 5);
            holds.hold(buffers.back(), 5);
        }
        EXPECT_EQ(holds.size(), buffers.size());
        // AddressSanitizer reports a double free or a leak here.
        holds.freeAll(withSpare ? buffers[7] : nullptr);
        EXPECT_EQ(holds.size(), 0u);
        if (withSpare) std::free(buffers[7]);
        // Empty and usable again.
        void* again = std::malloc(8);
        ASSERT_TRUE(holds.hold(again, kCore));
        EXPECT_TRUE(holds.release(again, kCore));
        std::free(again);
    }
}

// One thread plays the event handler thread: for each buffer it calls a
// receiver (begin, a random wait, end) that keeps some buffers and hands
// them to a second thread, and ends the pass. The second thread
// releases each handed buffer at a random moment: before the call has
// returned, around its end, or after the core's hold is gone. Whoever ends
// the last hold frees; every buffer must be freed exactly once.
TEST(HoldRegistry, ReleasesFromAnotherThreadAtRandomMoments) {
    constexpr uint32_t kReceiver = 0x31;
    constexpr int kBuffers = 200000;
    HoldRegistry holds;
    std::unique_ptr<std::atomic<int>[]> frees(new std::atomic<int>[kBuffers]);
    for (int i = 0; i < kBuffers; ++i) frees[i].store(0);
    auto freeBuffer = [&](void* buffer) {
        frees[*static_cast<int*>(buffer)].fetch_add(1);
        std::free(buffer);
    };
    // The hand-over: one slot, the receiver's "other thread".
    std::atomic<void*> handed{nullptr};
    std::atomic<bool> done{false};
    std::thread releaser([&] {
        std::minstd_rand rng(7);
        for (;;) {
            void* buffer = handed.exchange(nullptr);
            if (buffer == nullptr) {
                if (done.load()) break;
                std::this_thread::yield();
                continue;
            }
            for (unsigned spin = rng() % 64; spin != 0; --spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            if (holds.release(buffer, kReceiver)) freeBuffer(buffer);
        }
    });
    std::minstd_rand rng(11);
    for (int i = 0; i < kBuffers; ++i) {
        void* buffer = std::malloc(sizeof(int));
        *static_cast<int*>(buffer) = i;
        holds.beginCall(buffer, kReceiver);
        const bool keep = rng() % 4 != 0;
        if (keep) {
            while (handed.load() != nullptr) std::this_thread::yield();
            handed.store(buffer);
        }
        for (unsigned spin = rng() % 64; spin != 0; --spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        holds.endCall(keep, 1);
        if (holds.endPass(buffer)) freeBuffer(buffer);
    }
    while (handed.load() != nullptr) std::this_thread::yield();
    done.store(true);
    releaser.join();
    EXPECT_EQ(holds.size(), 0u);
    int wrong = 0;
    for (int i = 0; i < kBuffers; ++i) wrong += frees[i].load() == 1 ? 0 : 1;
    EXPECT_EQ(wrong, 0) << "buffers not freed exactly once";
}

}  // namespace
