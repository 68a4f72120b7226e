// SPDX-License-Identifier: MIT
// The hold registry on its own: the call record that stands for a receiver's
// hold during its call, the pairs a kept call leaves, releases (duplicates
// removed together), the pass that makes an entry only for a buffer a
// receiver keeps, and the last hold putting the buffer back; freeAll; and
// releases from another thread at random moments around the calls, with
// every buffer put back exactly once.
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

void* takeCopy(CopyPool& pool, size_t length) { return pool.take(length)->data(); }

enum class Op { Release, Begin, End, Pass };
struct Step {
    Op op;
    int buffer;       // index into the case's buffers; -1 for null
    uint32_t holder;  // holder, or keepData for End
    bool expect;      // what Release and Pass return: the buffer put back
};

Step release(int b, uint32_t holder, bool frees) { return {Op::Release, b, holder, frees}; }
Step begin(int b, uint32_t holder) { return {Op::Begin, b, holder, true}; }
Step end(int b, bool kept) { return {Op::End, b, kept ? 1u : 0u, true}; }
// A whole call of `holder` with buffer b.
std::vector<Step> call(int b, uint32_t holder, bool kept) { return {begin(b, holder), end(b, kept)}; }
// The end of the pass over buffer b: puts it back when no one else holds it.
Step pass(int b, bool frees) { return {Op::Pass, b, 0, frees}; }

std::vector<Step> steps(std::initializer_list<std::vector<Step>> parts) {
    std::vector<Step> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

TEST(HoldRegistry, Cases) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"a pass nobody kept puts back at its end",
         steps({call(0, 1, false), call(0, 2, false), {pass(0, true)}})},
        {"a kept call leaves a pair", steps({call(0, 1, true), {pass(0, false), release(0, 1, true)}})},
        {"released before the pass ends", steps({call(0, 1, true), {release(0, 1, false), pass(0, true)}})},
        {"two keepers", steps({call(0, 1, true),
                               call(0, 2, true),
                               {pass(0, false), release(0, 2, false), release(0, 1, true)}})},
        {"two receivers of one ID: one release ends both",
         steps({call(0, 1, true), call(0, 1, true), {pass(0, false), release(0, 1, true)}})},
        {"a release by no holder",
         steps({call(0, 1, true),
                {pass(0, false), release(0, 7, false), release(0, 7, false), release(0, 1, true)}})},
        {"a buffer never held", steps({call(0, 1, false), {release(1, 1, false), pass(0, true)}})},
        {"null buffers", {begin(-1, 1), end(-1, true), release(-1, 1, false), pass(-1, false)}},
        {"a call not kept leaves none", steps({call(0, 1, false), {release(0, 1, false), pass(0, true)}})},
        {"released during the call, then kept",
         {begin(0, 1), release(0, 1, false), end(0, true), pass(0, true)}},
        {"another keeper's release during a later call",
         steps({call(0, 2, true),
                {begin(0, 1), release(0, 2, false), end(0, true), pass(0, false), release(0, 1, true)}})},
        {"a release of another buffer during the call",
         steps({call(1, 1, true),
                {pass(1, false), begin(0, 1), release(1, 1, true), end(0, true), pass(0, false),
                 release(0, 1, true)}})},
        {"a mark never reaches the next call", steps({{begin(0, 1), release(0, 1, false), end(0, false)},
                                                      call(0, 2, true),
                                                      {pass(0, false), release(0, 2, true)}})},
        {"one ID called twice: a release during the first call leaves the second's keep",
         {begin(0, 1), release(0, 1, false), end(0, false), begin(0, 1), end(0, true), pass(0, false),
          release(0, 1, true)}},
        {"a release by the next receiver before its call", steps({call(0, 1, false),
                                                                  {release(0, 2, false)},
                                                                  call(0, 2, true),
                                                                  {pass(0, false), release(0, 2, true)}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HoldRegistry holds;
        std::vector<void*> buffers{takeCopy(holds.copies(), 16), takeCopy(holds.copies(), 16)};
        std::vector<int> puts(buffers.size(), 0);
        auto at = [&](int b) { return b < 0 ? nullptr : buffers[b]; };
        for (const Step& s : c.steps) {
            switch (s.op) {
                case Op::Release: {
                    const bool put = holds.release(at(s.buffer), s.holder);
                    EXPECT_EQ(put, s.expect) << "release of " << s.buffer << " by " << s.holder;
                    if (put) ++puts[s.buffer];
                    break;
                }
                case Op::Begin:
                    holds.beginCall(at(s.buffer), s.holder);
                    break;
                case Op::End:
                    holds.endCall(at(s.buffer), s.holder != 0, 4);
                    break;
                case Op::Pass: {
                    const bool put = holds.endPass(at(s.buffer));
                    EXPECT_EQ(put, s.expect) << "end of the pass over " << s.buffer;
                    if (put) ++puts[s.buffer];
                    break;
                }
            }
        }
        EXPECT_EQ(holds.size(), 0u) << "a pair is left";
        for (size_t b = 0; b < buffers.size(); ++b) {
            EXPECT_LE(puts[b], 1) << "buffer " << b << " put back twice";
            if (puts[b] == 0) holds.copies().put(buffers[b]);
        }
    }
}

// freeAll puts back every buffer still held once, duplicates and all, but
// the one it is told to spare.
TEST(HoldRegistry, FreeAllPutsEachBackOnceButTheSpare) {
    for (const bool withSpare : {false, true}) {
        HoldRegistry holds;
        std::vector<void*> buffers;
        for (int i = 0; i < 100; ++i) {
            void* buffer = takeCopy(holds.copies(), 32);
            buffers.push_back(buffer);
            for (int k = 0; k < 2; ++k) {
                holds.beginCall(buffer, 5);
                holds.endCall(buffer, true, 4);
            }
            ASSERT_FALSE(holds.endPass(buffer));
        }
        EXPECT_EQ(holds.size(), buffers.size());
        // A leak is reported here under AddressSanitizer, a buffer put twice in a
        // Debug build.
        holds.freeAll(withSpare ? buffers[7] : nullptr);
        EXPECT_EQ(holds.size(), 0u);
        if (withSpare) holds.copies().put(buffers[7]);
        // Empty and usable again.
        void* again = takeCopy(holds.copies(), 8);
        holds.beginCall(again, 5);
        holds.endCall(again, true, 4);
        EXPECT_FALSE(holds.endPass(again));
        EXPECT_TRUE(holds.release(again, 5));
    }
}

// The receiver's hand-over of kept buffers to its other thread: a ring that
// one thread fills and the other empties. While both threads run, the other
// thread takes each buffer as soon as it is there, racing the call's end;
// on a busy machine, where either may wait a time slice for a CPU, the
// hand-over costs no more than that wait, not one such wait per buffer.
class HandOver {
  public:
    void put(void* buffer) {
        const uint32_t tail = m_tail.load(std::memory_order_relaxed);
        waitWhile(m_head, [&](uint32_t head) { return tail - head == kSlots; });
        m_slots[tail % kSlots] = buffer;
        m_tail.store(tail + 1, std::memory_order_release);
        m_tail.notify_one();
    }
    void* take() {
        const uint32_t head = m_head.load(std::memory_order_relaxed);
        waitWhile(m_tail, [&](uint32_t tail) { return tail == head; });
        void* buffer = m_slots[head % kSlots];
        m_head.store(head + 1, std::memory_order_release);
        m_head.notify_one();
        return buffer;
    }

  private:
    static constexpr uint32_t kSlots = 256;
    // A short look first, then asleep until the other side moves.
    template <typename Blocked>
    static void waitWhile(const std::atomic<uint32_t>& word, Blocked blocked) {
        for (int look = 0; look < 1000; ++look)
            if (!blocked(word.load(std::memory_order_acquire))) return;
        for (uint32_t now = word.load(std::memory_order_acquire); blocked(now);
             now = word.load(std::memory_order_acquire))
            word.wait(now, std::memory_order_acquire);
    }

    void* m_slots[kSlots] = {};
    std::atomic<uint32_t> m_head{0};
    std::atomic<uint32_t> m_tail{0};
};

// One thread plays the event handler thread: for each buffer it calls a
// receiver (begin, a random wait, end) that keeps some buffers and hands
// them to a second thread, and ends the pass. The second thread
// releases each handed buffer at a random moment: before the call has
// returned, around its end, or after the core's hold is gone. Whoever ends
// the last hold puts it back; every buffer must be put back exactly once.
TEST(HoldRegistry, ReleasesFromAnotherThreadAtRandomMoments) {
    constexpr uint32_t kReceiver = 0x31;
    constexpr int kBuffers = 200000;
    HoldRegistry holds;
    std::unique_ptr<std::atomic<int>[]> puts(new std::atomic<int>[kBuffers]);
    for (int i = 0; i < kBuffers; ++i) puts[i].store(0);
    // `last` handed over ends the other thread.
    HandOver handed;
    int last = 0;
    std::thread releaser([&] {
        std::minstd_rand rng(7);
        for (void* buffer = handed.take(); buffer != &last; buffer = handed.take()) {
            for (unsigned spin = rng() % 64; spin != 0; --spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            const int index = *static_cast<int*>(buffer);
            if (holds.release(buffer, kReceiver)) puts[index].fetch_add(1);
        }
    });
    std::minstd_rand rng(11);
    for (int i = 0; i < kBuffers; ++i) {
        void* buffer = takeCopy(holds.copies(), sizeof(int));
        *static_cast<int*>(buffer) = i;
        holds.beginCall(buffer, kReceiver);
        const bool keep = rng() % 4 != 0;
        if (keep) handed.put(buffer);
        for (unsigned spin = rng() % 64; spin != 0; --spin)
            std::atomic_signal_fence(std::memory_order_seq_cst);
        holds.endCall(buffer, keep, 1);
        if (holds.endPass(buffer)) puts[i].fetch_add(1);
    }
    handed.put(&last);
    releaser.join();
    EXPECT_EQ(holds.size(), 0u);
    int wrong = 0;
    for (int i = 0; i < kBuffers; ++i) wrong += puts[i].load() == 1 ? 0 : 1;
    EXPECT_EQ(wrong, 0) << "buffers not put back exactly once";
}

}  // namespace
