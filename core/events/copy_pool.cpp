// SPDX-License-Identifier: MIT
#include "copy_pool.h"

#include <pthread.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <new>

#include "reply_gates.h"

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

enum Kind : uint8_t { kPooled, kLarge, kOwn };
// A block's state, checked in Debug builds: a block is put once, and only a
// kept block is taken again.
enum : uint8_t { kKept = 1, kOut = 2 };

// Class 0 is the record alone; class k holds 32 << k bytes of data, from 64
// bytes to CopyPool::kSmallMax.
constexpr int kClasses = 12;
constexpr size_t capacityOf(int k) { return k == 0 ? 0 : size_t(32) << k; }
static_assert(capacityOf(kClasses - 1) == CopyPool::kSmallMax);
constexpr size_t blockBytes(int k) { return sizeof(EventBlock) + capacityOf(k); }

// The head of a closed pool's stacks: its thread has ended.
EventBlock* const kClosed = reinterpret_cast<EventBlock*>(alignof(EventBlock));

}  // namespace

// The pool of one sending thread. Its own lists and `ownBytes` are its
// thread's alone; other threads push onto `returned`, which its thread takes
// over whole when its own list of that class has run dry.
struct SenderPool {
    alignas(64) std::atomic<EventBlock*> returned[kClasses] = {};
    std::atomic<size_t> returnedBytes{0};  // pushed and not taken over yet
    alignas(64) EventBlock* own[kClasses] = {};
    size_t ownBytes = 0;
    // Its blocks not freed, and one for its thread while the thread lives:
    // the pool goes with the last.
    std::atomic<size_t> refs{1};
};

namespace {

thread_local SenderPool* t_pool = nullptr;

void release(SenderPool* pool, size_t count) {
    if (pool->refs.fetch_sub(count, std::memory_order_acq_rel) == count) delete pool;
}

// Frees a list of kept blocks; the count freed.
size_t freeList(EventBlock* block) {
    size_t count = 0;
    for (; block != nullptr && block != kClosed; ++count) {
        EventBlock* next = block->next;
        // The allocator must see it unpoisoned.
        ASAN_UNPOISON_MEMORY_REGION(block->data(), block->capacity);
        ::operator delete(block);
        block = next;
    }
    return count;
}

// Frees what the pool keeps; on its thread. `closing` is the head its
// stacks are left with.
void trim(SenderPool* pool, EventBlock* closing) {
    size_t count = 0;
    for (int k = 0; k < kClasses; ++k) {
        count += freeList(pool->own[k]);
        pool->own[k] = nullptr;
        const size_t returned = freeList(pool->returned[k].exchange(closing, std::memory_order_acquire));
        pool->returnedBytes.fetch_sub(returned * blockBytes(k), std::memory_order_relaxed);
        count += returned;
    }
    pool->ownBytes = 0;
    if (count != 0) pool->refs.fetch_sub(count, std::memory_order_relaxed);
}

// Takes over the blocks of class k that other threads gave back, as far as
// the bound lets the pool keep them, and frees the rest; on its thread.
EventBlock* takeOver(SenderPool* pool, int k) {
    EventBlock* chain = pool->returned[k].exchange(nullptr, std::memory_order_acquire);
    if (chain == nullptr) return nullptr;
    const size_t bytes = blockBytes(k);
    size_t room = pool->ownBytes < CopyPool::kPoolBytes ? (CopyPool::kPoolBytes - pool->ownBytes) / bytes : 0;
    size_t count = 1;
    EventBlock* last = chain;
    for (; last->next != nullptr && count < std::max(room, size_t(1)); ++count) last = last->next;
    const size_t freed = freeList(last->next);
    last->next = nullptr;
    if (freed != 0) pool->refs.fetch_sub(freed, std::memory_order_relaxed);
    pool->returnedBytes.fetch_sub((count + freed) * bytes, std::memory_order_relaxed);
    pool->ownBytes += count * bytes;
    return chain;
}

// A pthread key's destructor runs as any thread ends, the plugins' own
// threads too: the pool frees what it keeps, and its blocks still out are
// freed as they are put.
void closePool(void* arg) {
    SenderPool* pool = static_cast<SenderPool*>(arg);
    if (t_pool == pool) t_pool = nullptr;
    trim(pool, kClosed);
    release(pool, 1);
}

SenderPool* mine() {
    if (t_pool != nullptr) return t_pool;
    static pthread_key_t key;
    static const bool keyed = pthread_key_create(&key, closePool) == 0;
    if (!keyed) return nullptr;
    SenderPool* pool = new (std::nothrow) SenderPool;
    if (pool == nullptr) return nullptr;
    if (pthread_setspecific(key, pool) != 0) {
        delete pool;
        return nullptr;
    }
    t_pool = pool;
    return pool;
}

EventBlock* newBlock(size_t capacity, uint8_t kind, SenderPool* home = nullptr, int sizeClass = 0) {
    void* memory = ::operator new(sizeof(EventBlock) + capacity, std::nothrow);
    if (memory == nullptr) return nullptr;
    EventBlock* block = static_cast<EventBlock*>(memory);
    block->next = nullptr;
    block->home = home;
    block->capacity = static_cast<uint32_t>(capacity);
    block->kind = kind;
    block->sizeClass = static_cast<uint8_t>(sizeClass);
    block->state = kKept;
    return block;
}

EventBlock* takeSmall(size_t length, bool pressure) {
    const int k = length == 0 ? 0 : std::max(int(std::bit_width(length - 1)) - 5, 1);
    SenderPool* pool = mine();
    if (pool != nullptr && pressure) trim(pool, nullptr);
    if (pool == nullptr || pressure) return newBlock(length, kOwn);
    EventBlock* block = pool->own[k];
    if (block == nullptr) block = takeOver(pool, k);
    if (block != nullptr) {
        pool->own[k] = block->next;
        pool->ownBytes -= blockBytes(k);
        assert(block->home == pool && block->sizeClass == k);
        ASAN_UNPOISON_MEMORY_REGION(block->data(), block->capacity);
        return block;
    }
    block = newBlock(capacityOf(k), kPooled, pool, k);
    if (block != nullptr) pool->refs.fetch_add(1, std::memory_order_relaxed);
    return block;
}

// A pooled block back to its pool, or freed when the pool keeps as much as
// it may (or its thread has ended, or memory is short).
void putSmall(EventBlock* block, bool pressure) {
    SenderPool* home = block->home;
    const int k = block->sizeClass;
    const size_t bytes = blockBytes(k);
    if (home == t_pool) {
        if (pressure || home->ownBytes + bytes > CopyPool::kPoolBytes) {
            ::operator delete(block);
            home->refs.fetch_sub(1, std::memory_order_relaxed);
            return;
        }
        ASAN_POISON_MEMORY_REGION(block->data(), block->capacity);
        block->next = home->own[k];
        home->own[k] = block;
        home->ownBytes += bytes;
        return;
    }
    // A block's bytes count from before its push until its pool takes it
    // over, so the count is never less than what the stacks hold.
    if (pressure || home->returnedBytes.load(std::memory_order_relaxed) + bytes > CopyPool::kPoolBytes) {
        ::operator delete(block);
        release(home, 1);
        return;
    }
    home->returnedBytes.fetch_add(bytes, std::memory_order_relaxed);
    ASAN_POISON_MEMORY_REGION(block->data(), block->capacity);
    EventBlock* head = home->returned[k].load(std::memory_order_relaxed);
    do {
        if (head == kClosed) {
            ASAN_UNPOISON_MEMORY_REGION(block->data(), block->capacity);
            ::operator delete(block);
            release(home, 1);
            return;
        }
        block->next = head;
    } while (!home->returned[k].compare_exchange_weak(head, block, std::memory_order_release,
                                                      std::memory_order_relaxed));
}

struct Watcher {
    std::atomic<VrvCopyHook> freed{nullptr};
    std::atomic<VrvCopyTaken> allocated{nullptr};
    std::atomic<bool> taken{false};
};

Watcher g_watchers[2];

void reportFreed(void* copy, size_t length) {
    for (Watcher& w : g_watchers)
        if (VrvCopyHook hook = w.freed.load(std::memory_order_acquire)) hook(copy, length);
}

bool reportAllocated(void* copy, size_t length) {
    bool taken = true;
    for (Watcher& w : g_watchers)
        if (VrvCopyTaken hook = w.allocated.load(std::memory_order_acquire))
            taken = hook(copy, length) && taken;
    return taken;
}

}  // namespace

extern "C" int vrv_copies_watch(VrvCopyHook freed, VrvCopyTaken allocated) {
    for (int slot = 0; slot < 2; ++slot) {
        bool expected = false;
        if (!g_watchers[slot].taken.compare_exchange_strong(expected, true)) continue;
        g_watchers[slot].freed.store(freed, std::memory_order_release);
        g_watchers[slot].allocated.store(allocated, std::memory_order_release);
        return slot;
    }
    return -1;
}

extern "C" void vrv_copies_unwatch(int slot) {
    if (slot < 0 || slot >= 2) return;
    g_watchers[slot].freed.store(nullptr, std::memory_order_release);
    g_watchers[slot].allocated.store(nullptr, std::memory_order_release);
    g_watchers[slot].taken.store(false);
}

CopyPool::~CopyPool() { drain(); }

bool CopyPool::underPressure() const {
    const std::atomic<bool>* flag = m_pressure.load(std::memory_order_acquire);
    return flag != nullptr && flag->load(std::memory_order_relaxed);
}

EventBlock* CopyPool::take(size_t length) {
    const bool pressure = underPressure();
    EventBlock* block = length <= kSmallMax ? takeSmall(length, pressure) : takeLarge(length, pressure);
    if (block == nullptr) return nullptr;
    assert(block->state == kKept);
    block->state = kOut;
    // The observers follow data buffers; a record alone is none.
    if (length != 0 && !reportAllocated(block->data(), length)) {
        recycle(block, pressure);
        return nullptr;
    }
    return block;
}

void CopyPool::put(EventBlock* block) {
    if (block == nullptr) return;
    // A block is put once.
    assert(block->state == kOut);
    if (block->capacity != 0) {
        // The gate opens before the block can be handed out again.
        if (ReplyGates* gates = m_gates.load(std::memory_order_relaxed)) gates->releaseWaiter(block->data());
        reportFreed(block->data(), block->capacity);
    }
    recycle(block, underPressure());
}

void CopyPool::recycle(EventBlock* block, bool pressure) {
    block->state = kKept;
    switch (block->kind) {
        case kPooled:
            putSmall(block, pressure);
            return;
        case kLarge:
            putLarge(block, pressure);
            return;
        case kOwn:
            ::operator delete(block);
            return;
    }
}

EventBlock* CopyPool::takeLarge(size_t length, bool pressure) {
    const size_t size = (length + kPage - 1) / kPage * kPage;
    if (size > kMaxBlock) return newBlock(length, kOwn);
    if (pressure) {
        drain();
        return newBlock(length, kOwn);
    }
    EventBlock* found = nullptr;
    {
        vrv::MutexLock lock(m_lock);
        // The smallest kept block that holds the copy, and at most twice
        // its size: a small copy never ties up a large block. Of equal ones
        // the one given back last, whose lines are likeliest still in the
        // cache: the slots are kept in the order they were given.
        size_t best = m_count;
        for (size_t i = m_count; i-- > 0;) {
            const size_t s = m_slots[i]->capacity;
            if (s >= size && s / 2 < size && (best == m_count || s < m_slots[best]->capacity)) best = i;
        }
        if (best != m_count) {
            found = m_slots[best];
            for (size_t i = best + 1; i < m_count; ++i) m_slots[i - 1] = m_slots[i];
            --m_count;
            m_bytes -= found->capacity;
        }
    }
    if (found == nullptr) return newBlock(size, kLarge);
    // Out of the pool, the block is the copy's alone.
    ASAN_UNPOISON_MEMORY_REGION(found->data(), found->capacity);
    return found;
}

void CopyPool::putLarge(EventBlock* block, bool pressure) {
    if (pressure) {
        drain();
    } else {
        vrv::MutexLock lock(m_lock);
        assert(std::find(m_slots, m_slots + m_count, block) == m_slots + m_count);
        if (m_count < kSlots && m_bytes + block->capacity <= kMaxBytes) {
            ASAN_POISON_MEMORY_REGION(block->data(), block->capacity);
            m_slots[m_count++] = block;
            m_bytes += block->capacity;
            return;
        }
    }
    ::operator delete(block);
}

void CopyPool::drain() {
    EventBlock* slots[kSlots];
    size_t count = 0;
    {
        vrv::MutexLock lock(m_lock);
        for (size_t i = 0; i < m_count; ++i) slots[i] = m_slots[i];
        count = m_count;
        m_count = 0;
        m_bytes = 0;
    }
    for (size_t i = 0; i < count; ++i) {
        // The allocator must see it unpoisoned.
        ASAN_UNPOISON_MEMORY_REGION(slots[i]->data(), slots[i]->capacity);
        ::operator delete(slots[i]);
    }
}
