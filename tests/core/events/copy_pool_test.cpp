// SPDX-License-Identifier: MIT
// The copies on their own: which copies are recycled and where their blocks
// go back to (the sending thread's pool, from whatever thread puts them),
// the bounds on what is kept, the pools of threads that end with blocks out,
// memory pressure, the observers of every copy, the heap measure that still
// counts what is kept, and the checks of a block's life (a copy put twice,
// a kept block poisoned under AddressSanitizer).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "copy_pool.h"
#include "memory_in_use.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define VRV_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VRV_TEST_ASAN 1
#endif
#endif

namespace {

constexpr size_t kKiB = 1024;
constexpr size_t kMiB = 1024 * 1024;

// The copy's data, or null.
void* take(CopyPool& pool, size_t length) {
    EventBlock* block = pool.take(length);
    return block != nullptr ? block->data() : nullptr;
}

std::vector<void*> takeMany(CopyPool& pool, size_t count, size_t length) {
    std::vector<void*> copies;
    for (size_t i = 0; i < count; ++i) {
        copies.push_back(take(pool, length));
        EXPECT_NE(copies.back(), nullptr);
        std::memset(copies.back(), int(i), length);
    }
    return copies;
}

void putAll(CopyPool& pool, const std::vector<void*>& copies) {
    for (void* copy : copies) pool.put(copy);
}

// Runs `body` on a thread of its own, to its end.
template <typename Body>
void onThread(Body body) {
    std::thread(body).join();
}

// A copy of `length` bytes is put and a second copy of the same length is
// taken on the same thread: the block is recycled or not, by size; the
// whole length is usable and aligned for any type.
TEST(CopyPool, WhichCopiesAreRecycled) {
    struct Case {
        size_t length;
        bool recycled;
    };
    const Case cases[] = {
        {1, true},
        {64, true},
        {65, true},
        {4 * kKiB, true},
        {60 * kKiB, true},
        {64 * kKiB, true},
        {64 * kKiB + 1, true},
        {100 * kKiB + 17, true},
        {1 * kMiB, true},
        {4 * kMiB, true},
        {4 * kMiB + 1, false},
        {16 * kMiB, false},
    };
    for (const Case& c : cases) {
        CopyPool pool;
        void* first = take(pool, c.length);
        ASSERT_NE(first, nullptr) << c.length;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % alignof(std::max_align_t), 0u) << c.length;
        std::memset(first, 0x5a, c.length);
        const uint64_t before = memoryInUse();
        pool.put(first);
        // A block of its own is freed at once, a kept one stays in use.
        if (c.recycled) {
            EXPECT_GE(memoryInUse() + 4 * kKiB, before) << c.length;
        } else {
            EXPECT_LE(memoryInUse() + c.length, before + 4 * kKiB) << c.length;
        }
        void* second = take(pool, c.length);
        ASSERT_NE(second, nullptr) << c.length;
        std::memset(second, 0xa5, c.length);
        if (c.recycled) {
            EXPECT_EQ(second, first) << c.length;
        }
        pool.put(second);
    }
}

// Small copies of one size class share their blocks; a copy never takes a
// block of another class. A record alone (no data) has a class of its own.
TEST(CopyPool, SmallCopiesShareTheBlocksOfTheirSizeClass) {
    CopyPool pool;
    struct Case {
        size_t first;
        size_t next;
        bool shared;
    };
    const Case cases[] = {
        {0, 0, true},
        {0, 1, false},
        {1, 0, false},
        {100, 128, true},
        {100, 65, true},
        {100, 64, false},
        {100, 129, false},
        {1, 64, true},
        {3000, 4096, true},
        {40 * kKiB, 64 * kKiB, true},
        {40 * kKiB, 20 * kKiB, false},
    };
    for (const Case& c : cases) {
        void* first = take(pool, c.first);
        pool.put(first);
        void* next = take(pool, c.next);
        ASSERT_NE(next, nullptr);
        std::memset(next, 1, c.next);
        EXPECT_EQ(next == first, c.shared) << c.first << " then " << c.next;
        pool.put(next);
        // Empties the class again for the next case.
        void* again = take(pool, c.first);
        if (!c.shared) {
            EXPECT_EQ(again, first) << c.first << " then " << c.next;
        }
        pool.put(again);
    }
}

// A block goes back to the pool of the thread that took it, whatever thread
// puts it: that thread's next copies get the same blocks, and another
// sender's copies never do.
TEST(CopyPool, ABlockGoesBackToItsSendersPool) {
    CopyPool pool;
    constexpr size_t kCopies = 64;
    std::vector<void*> sent = takeMany(pool, kCopies, 200);
    std::vector<void*> others;
    onThread([&] {
        putAll(pool, sent);
        // This thread's own copies are blocks of its own pool.
        others = takeMany(pool, kCopies, 200);
    });
    const std::set<void*> sentSet(sent.begin(), sent.end());
    for (void* other : others) EXPECT_EQ(sentSet.count(other), 0u);
    std::vector<void*> again = takeMany(pool, kCopies, 200);
    EXPECT_EQ(std::set<void*>(again.begin(), again.end()), sentSet);
    putAll(pool, again);
    // The other thread has ended: its blocks are freed as they are put.
    putAll(pool, others);
}

// A pool keeps at most kPoolBytes on its own lists, and as much again that
// other threads gave back and it has not taken over; past that a block is
// freed at its put. The large blocks kept are at most kSlots and kMaxBytes
// in all.
TEST(CopyPool, WhatIsKeptIsBounded) {
    struct Case {
        size_t length;
        size_t count;
        bool putElsewhere;  // the copies are put on another thread
        size_t keptAtMost;  // bytes
    };
    const Case cases[] = {
        {1 * kKiB, 3 * CopyPool::kPoolBytes / kKiB, false, CopyPool::kPoolBytes},
        {1 * kKiB, 3 * CopyPool::kPoolBytes / kKiB, true, CopyPool::kPoolBytes},
        {32 * kKiB, 100, false, CopyPool::kPoolBytes},
        {32 * kKiB, 100, true, CopyPool::kPoolBytes},
        {1 * kMiB, 8, false, CopyPool::kSlots * kMiB},
        {3 * kMiB, 4, false, 2 * 3 * kMiB},  // 3 x 3 MiB is past 8 MiB
    };
    for (const Case& c : cases) {
        // The heap measure counts each block as the allocator rounds it (by
        // up to a quarter in ThreadSanitizer's allocator).
        const size_t measuredAtMost = c.keptAtMost + c.keptAtMost / 4 + 64 * kKiB;
        onThread([&] {
            CopyPool pool;
            const uint64_t before = memoryInUse();
            std::vector<void*> copies = takeMany(pool, c.count, c.length);
            EXPECT_GE(memoryInUse(), before + c.count * c.length) << c.length;
            if (c.putElsewhere)
                onThread([&] { putAll(pool, copies); });
            else
                putAll(pool, copies);
            const uint64_t kept = memoryInUse();
            EXPECT_LE(kept, before + measuredAtMost) << c.length << " " << c.putElsewhere;
            EXPECT_GE(kept + 64 * kKiB, before + std::min(c.keptAtMost, c.count * c.length) / 2)
                << c.length << " " << c.putElsewhere;
            // Taken over and put again by their own thread: still bounded.
            copies = takeMany(pool, c.count, c.length);
            putAll(pool, copies);
            EXPECT_LE(memoryInUse(), before + measuredAtMost) << c.length << " " << c.putElsewhere;
        });
    }
}

// A thread that ends frees what its pool keeps, and the blocks it had out
// are freed as other threads put them: nothing is left of the pool, and
// nothing of it is used after it has gone (AddressSanitizer would tell).
TEST(CopyPool, APoolOfAThreadThatEndedIsReclaimed) {
    CopyPool pool;
    constexpr size_t kCopies = 500;
    // Warms the heap and this test's own allocations.
    onThread([&] { putAll(pool, takeMany(pool, kCopies, 300)); });
    const uint64_t before = memoryInUse();
    std::vector<void*> out;
    onThread([&] {
        std::vector<void*> copies = takeMany(pool, kCopies, 300);
        // Half back into its own pool, half still out as it ends.
        putAll(pool, std::vector<void*>(copies.begin(), copies.begin() + kCopies / 2));
        out.assign(copies.begin() + kCopies / 2, copies.end());
    });
    EXPECT_GE(memoryInUse() + 16 * kKiB, before + kCopies / 2 * 300);
    // Put from two threads at once, the last one frees the pool.
    std::thread other([&] { putAll(pool, std::vector<void*>(out.begin(), out.begin() + kCopies / 4)); });
    putAll(pool, std::vector<void*>(out.begin() + kCopies / 4, out.end()));
    other.join();
    EXPECT_LE(memoryInUse(), before + 16 * kKiB);
}

// Under memory pressure nothing is kept: the large blocks are freed at
// once, a pool frees its lists at its thread's next copy, and copies are
// blocks of their own until the pressure is gone.
TEST(CopyPool, NothingIsKeptUnderPressure) {
    struct Case {
        size_t length;
        size_t count;
    };
    for (const Case& c : {Case{1 * kMiB, 3}, Case{1 * kKiB, 500}}) {
        onThread([&] {
            std::atomic<bool> pressure{false};
            CopyPool pool;
            pool.watchPressure(pressure);
            const uint64_t before = memoryInUse();
            putAll(pool, takeMany(pool, c.count, c.length));
            ASSERT_GE(memoryInUse() + 64 * kKiB, before + c.count * c.length / 2) << c.length;
            pressure.store(true);
            void* copy = take(pool, c.length);
            ASSERT_NE(copy, nullptr);
            pool.put(copy);
            EXPECT_LE(memoryInUse(), before + 64 * kKiB) << c.length;
            // Recycling resumes when the pressure is gone.
            pressure.store(false);
            copy = take(pool, c.length);
            pool.put(copy);
            EXPECT_EQ(take(pool, c.length), copy) << c.length;
            pool.put(copy);
            pool.drain();
        });
    }
}

// The observers see every copy taken, with its length, and every copy put;
// a copy an observer refuses is taken as if no memory could be had, and its
// block serves the next copy.
struct Seen {
    char what;
    void* copy;
    size_t length;
    bool operator==(const Seen&) const = default;
};
std::vector<Seen> g_seen;
bool g_refuse = false;
void sawPut(void* copy, size_t length) { g_seen.push_back({'P', copy, length}); }
int sawTaken(void* copy, size_t length) {
    g_seen.push_back({'T', copy, length});
    return g_refuse ? 0 : 1;
}

TEST(CopyPool, ObserversSeeEveryCopy) {
    CopyPool pool;
    void* small = take(pool, 100);
    void* big = take(pool, 1 * kMiB);
    pool.put(small);
    pool.put(big);
    g_seen.clear();
    const int slot = vrv_copies_watch(sawPut, sawTaken);
    ASSERT_GE(slot, 0);
    EXPECT_EQ(take(pool, 100), small);
    EXPECT_EQ(take(pool, 1 * kMiB), big);
    void* own = take(pool, 16 * kMiB);
    pool.put(small);
    pool.put(big);
    pool.put(own);
    // A record alone carries no data buffer: not seen, never refused.
    g_refuse = true;
    void* alone = take(pool, 0);
    EXPECT_NE(alone, nullptr);
    pool.put(alone);
    EXPECT_EQ(take(pool, 90), nullptr);
    g_refuse = false;
    EXPECT_EQ(take(pool, 90), small);
    pool.put(small);
    vrv_copies_unwatch(slot);
    // The put reports the bytes the copy may use.
    const std::vector<Seen> expected = {{'T', small, 100}, {'T', big, 1 * kMiB}, {'T', own, 16 * kMiB},
                                        {'P', small, 128}, {'P', big, 1 * kMiB}, {'P', own, 16 * kMiB},
                                        {'T', small, 90},  {'T', small, 90},     {'P', small, 128}};
    EXPECT_EQ(g_seen, expected);
    // Two observers at once, and no third.
    const int first = vrv_copies_watch(sawPut, nullptr);
    const int second = vrv_copies_watch(nullptr, sawTaken);
    EXPECT_GE(first, 0);
    EXPECT_GE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(vrv_copies_watch(sawPut, sawTaken), -1);
    vrv_copies_unwatch(first);
    vrv_copies_unwatch(second);
}

#ifndef NDEBUG
// A copy put twice is caught before its block is handed out twice (a
// block of its own is freed at its first put: AddressSanitizer tells that).
TEST(CopyPoolDeathTest, ACopyPutTwiceIsCaught) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (size_t length : {size_t(100), 1 * kMiB}) {
        EXPECT_DEATH(
            {
                CopyPool pool;
                void* copy = take(pool, length);
                pool.put(copy);
                pool.put(copy);
            },
            "state == kOut")
            << length;
    }
}
#endif

#if defined(VRV_TEST_ASAN)
// A kept block is poisoned: a use of a copy that was put is still reported.
TEST(CopyPool, KeptBlocksArePoisoned) {
    for (size_t length : {size_t(100), 1 * kMiB}) {
        CopyPool pool;
        char* copy = static_cast<char*>(take(pool, length));
        EXPECT_EQ(__asan_address_is_poisoned(copy), 0);
        pool.put(copy);
        EXPECT_NE(__asan_address_is_poisoned(copy), 0);
        EXPECT_NE(__asan_address_is_poisoned(copy + length - 1), 0);
        EXPECT_DEATH(copy[length / 2] = 1, "use-after-poison");
        EXPECT_EQ(take(pool, length), copy);
        EXPECT_EQ(__asan_address_is_poisoned(copy + length - 1), 0);
        pool.put(copy);
    }
}
#endif

}  // namespace
