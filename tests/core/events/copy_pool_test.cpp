// SPDX-License-Identifier: MIT
// The pool of large copies on its own: which sizes are recycled, the bound
// on what it keeps, the fit of a kept buffer to a later copy, emptying under
// memory pressure, the observers that see a recycled buffer freed and
// allocated again, the heap measure that still counts what is kept, and the
// poisoning of kept buffers under AddressSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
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

// What the pool keeps, as its observers see it: the buffers reported freed
// into it and not yet allocated out of it again.
class Pooled {
  public:
    Pooled() : m_slot(vrv_copies_watch(in, out)) { blocks().clear(); }
    ~Pooled() { vrv_copies_unwatch(m_slot); }
    Pooled(const Pooled&) = delete;
    Pooled& operator=(const Pooled&) = delete;
    size_t count() const { return blocks().size(); }
    size_t bytes() const {
        size_t sum = 0;
        for (const auto& [block, size] : blocks()) sum += size;
        return sum;
    }

  private:
    static std::map<void*, size_t>& blocks() {
        static std::map<void*, size_t> kept;
        return kept;
    }
    static void in(void* block, size_t size) { blocks()[block] = size; }
    static void out(void* block, size_t) { blocks().erase(block); }
    int m_slot;
};

// A copy of `length` bytes is given back and a second copy of the same
// length is taken: recycled or not, by size.
TEST(CopyPool, WhichSizesAreRecycled) {
    Pooled pooled;
    struct Case {
        size_t length;
        bool recycled;
    };
    const Case cases[] = {
        {1, false},         {64, false},           {4 * kKiB, false},
        {60 * kKiB, false}, {64 * kKiB - 1, true},  // a whole 64 KiB
        {64 * kKiB, true},  {64 * kKiB + 1, true}, {100 * kKiB + 17, true},
        {1 * kMiB, true},   {4 * kMiB, true},      {4 * kMiB + 4 * kKiB, false},
        {16 * kMiB, false},
    };
    for (const Case& c : cases) {
        CopyPool pool;
        void* first = pool.take(c.length);
        ASSERT_NE(first, nullptr) << c.length;
        std::memset(first, 0x5a, c.length);
        pool.put(first);
        EXPECT_EQ(pooled.count(), c.recycled ? 1u : 0u) << c.length;
        void* second = pool.take(c.length);
        ASSERT_NE(second, nullptr) << c.length;
        // The whole length is usable.
        std::memset(second, 0xa5, c.length);
        if (c.recycled) {
            EXPECT_EQ(second, first) << c.length;
        }
        EXPECT_EQ(pooled.count(), 0u) << c.length;
        pool.put(second);
    }
}

// At most kSlots buffers and kMaxBytes in all are kept; the rest is freed.
TEST(CopyPool, KeepsABoundedNumber) {
    Pooled pooled;
    struct Case {
        size_t length;
        size_t given;
        size_t kept;
    };
    const Case cases[] = {
        {64 * kKiB, 8, CopyPool::kSlots},
        {1 * kMiB, 8, CopyPool::kSlots},
        {3 * kMiB, 4, 2},  // 3 x 3 MiB is past 8 MiB
        {4 * kMiB, 4, 2},
    };
    for (const Case& c : cases) {
        CopyPool pool;
        std::vector<void*> blocks;
        for (size_t i = 0; i < c.given; ++i) blocks.push_back(pool.take(c.length));
        for (void* block : blocks) pool.put(block);
        EXPECT_EQ(pooled.count(), c.kept) << c.length;
        EXPECT_LE(pooled.bytes(), CopyPool::kMaxBytes) << c.length;
        EXPECT_GE(pooled.bytes(), c.kept * c.length) << c.length;
    }
}

// A kept buffer serves a later copy that it holds and that is more than half
// its size; otherwise the copy has a buffer of its own.
TEST(CopyPool, AKeptBufferServesCopiesItFits) {
    Pooled pooled;
    struct Case {
        size_t kept;
        size_t next;
        bool reused;
    };
    const Case cases[] = {
        {1 * kMiB, 1 * kMiB, true},    {1 * kMiB, 1 * kMiB - 100, true}, {1 * kMiB, 600 * kKiB, true},
        {1 * kMiB, 256 * kKiB, false}, {1 * kMiB, 1 * kMiB + 1, false},  {1 * kMiB, 4 * kKiB, false},
    };
    for (const Case& c : cases) {
        CopyPool pool;
        void* kept = pool.take(c.kept);
        pool.put(kept);
        ASSERT_EQ(pooled.count(), 1u);
        void* next = pool.take(c.next);
        ASSERT_NE(next, nullptr);
        std::memset(next, 1, c.next);
        EXPECT_EQ(next == kept, c.reused) << c.kept << " for " << c.next;
        EXPECT_EQ(pooled.count(), c.reused ? 0u : 1u) << c.kept << " for " << c.next;
        pool.put(next);
    }
}

// Under memory pressure the pool keeps nothing: a release frees, and the
// next copy or release empties what was kept before.
TEST(CopyPool, EmptiedUnderPressure) {
    Pooled pooled;
    enum class Next { Take, Give };
    for (Next next : {Next::Take, Next::Give}) {
        std::atomic<bool> pressure{false};
        CopyPool pool;
        pool.watchPressure(pressure);
        void* a = pool.take(1 * kMiB);
        void* b = pool.take(1 * kMiB);
        void* c = pool.take(1 * kMiB);
        pool.put(a);
        pool.put(b);
        ASSERT_EQ(pooled.count(), 2u);
        pressure.store(true);
        if (next == Next::Take) {
            void* d = pool.take(1 * kMiB);
            ASSERT_NE(d, nullptr);
            EXPECT_EQ(pooled.count(), 0u);
            pool.put(d);
            EXPECT_EQ(pooled.count(), 0u);
            pool.put(c);
        } else {
            pool.put(c);
        }
        EXPECT_EQ(pooled.count(), 0u);
        EXPECT_EQ(pooled.bytes(), 0u);
        // Recycling resumes when the pressure is gone.
        pressure.store(false);
        pool.put(pool.take(1 * kMiB));
        EXPECT_EQ(pooled.count(), 1u);
    }
}

// A recycled buffer is reported freed when it goes into the pool and
// allocated when it comes out, and once more allocated when the pool frees
// it, so that the free that follows is a plain one.
std::vector<std::pair<char, void*>> g_seen;
void sawFreed(void* block, size_t) { g_seen.push_back({'F', block}); }
void sawAllocated(void* block, size_t) { g_seen.push_back({'A', block}); }

TEST(CopyPool, ObserversSeeEveryRecycledBuffer) {
    g_seen.clear();
    const int slot = vrv_copies_watch(sawFreed, sawAllocated);
    ASSERT_GE(slot, 0);
    void* small = nullptr;
    void* big = nullptr;
    {
        CopyPool pool;
        small = pool.take(100);
        big = pool.take(1 * kMiB);
        pool.put(small);  // freed for real, not reported
        pool.put(big);
        EXPECT_EQ(pool.take(1 * kMiB), big);
        pool.put(big);
    }  // the destructor frees what is kept
    vrv_copies_unwatch(slot);
    const std::vector<std::pair<char, void*>> expected = {{'F', big}, {'A', big}, {'F', big}, {'A', big}};
    EXPECT_EQ(g_seen, expected);
    // Two observers at once, and no third.
    const int first = vrv_copies_watch(sawFreed, nullptr);
    const int second = vrv_copies_watch(nullptr, sawAllocated);
    EXPECT_GE(first, 0);
    EXPECT_GE(second, 0);
    EXPECT_NE(first, second);
    EXPECT_EQ(vrv_copies_watch(sawFreed, sawAllocated), -1);
    vrv_copies_unwatch(first);
    vrv_copies_unwatch(second);
}

// What the pool keeps is still in use for the heap measure: giving buffers
// back to it does not lower the measure, draining it does.
TEST(CopyPool, KeptBuffersStayCountedAsInUse) {
    Pooled pooled;
    CopyPool pool;
    std::vector<void*> blocks;
    for (size_t i = 0; i < CopyPool::kSlots; ++i) {
        blocks.push_back(pool.take(1 * kMiB));
        std::memset(blocks.back(), 1, 1 * kMiB);
    }
    const uint64_t held = memoryInUse();
    for (void* block : blocks) pool.put(block);
    ASSERT_EQ(pooled.count(), CopyPool::kSlots);
    const uint64_t kept = memoryInUse();
    EXPECT_GE(kept + 64 * kKiB, held);
    pool.drain();
    EXPECT_EQ(pooled.count(), 0u);
    EXPECT_LE(memoryInUse() + CopyPool::kSlots * kMiB, kept + 64 * kKiB);
}

#if defined(VRV_TEST_ASAN)
// A kept buffer is poisoned: a use of a released copy is still reported.
TEST(CopyPool, KeptBuffersArePoisoned) {
    Pooled pooled;
    CopyPool pool;
    char* block = static_cast<char*>(pool.take(1 * kMiB));
    EXPECT_EQ(__asan_address_is_poisoned(block), 0);
    pool.put(block);
    ASSERT_EQ(pooled.count(), 1u);
    EXPECT_NE(__asan_address_is_poisoned(block), 0);
    EXPECT_NE(__asan_address_is_poisoned(block + kMiB - 1), 0);
    EXPECT_DEATH(block[100] = 1, "use-after-poison");
    EXPECT_EQ(pool.take(1 * kMiB), block);
    EXPECT_EQ(__asan_address_is_poisoned(block + kMiB - 1), 0);
    pool.put(block);
}
#endif

}  // namespace
