// SPDX-License-Identifier: MIT
#include "copy_pool.h"

#include <malloc.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>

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

struct Watcher {
    std::atomic<VrvCopyHook> freed{nullptr};
    std::atomic<VrvCopyHook> allocated{nullptr};
    std::atomic<bool> taken{false};
};

Watcher g_watchers[2];

void reportFreed(void* block, size_t size) {
    for (Watcher& w : g_watchers)
        if (VrvCopyHook hook = w.freed.load(std::memory_order_acquire)) hook(block, size);
}

void reportAllocated(void* block, size_t size) {
    for (Watcher& w : g_watchers)
        if (VrvCopyHook hook = w.allocated.load(std::memory_order_acquire)) hook(block, size);
}

size_t roundUp(size_t length) { return (length + CopyPool::kPage - 1) / CopyPool::kPage * CopyPool::kPage; }

bool pooledSize(size_t size) { return size >= CopyPool::kMinBytes && size <= CopyPool::kMaxBlock; }

}  // namespace

extern "C" int vrv_copies_watch(VrvCopyHook freed, VrvCopyHook allocated) {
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

void* CopyPool::take(size_t length) {
    const size_t size = roundUp(length);
    if (!pooledSize(size)) return std::malloc(length);
    if (underPressure()) {
        drain();
        return std::malloc(size);
    }
    Slot found{nullptr, 0};
    {
        vrv::MutexLock lock(m_lock);
        // The smallest kept buffer that holds the copy, and at most twice
        // its size: a small copy never ties up a large buffer. Of equal
        // ones the one given back last, whose lines are likeliest still in
        // the cache: the slots are kept in the order they were given.
        size_t best = m_count;
        for (size_t i = m_count; i-- > 0;) {
            const size_t s = m_slots[i].size;
            if (s >= size && s / 2 < size && (best == m_count || s < m_slots[best].size)) best = i;
        }
        if (best != m_count) {
            found = m_slots[best];
            for (size_t i = best + 1; i < m_count; ++i) m_slots[i - 1] = m_slots[i];
            --m_count;
            m_bytes -= found.size;
        }
    }
    if (found.block == nullptr) return std::malloc(size);
    // Out of the pool, the buffer is the copy's alone: no one else can see
    // it between the unlock and the report.
    ASAN_UNPOISON_MEMORY_REGION(found.block, found.size);
    reportAllocated(found.block, found.size);
    return found.block;
}

void CopyPool::put(void* block) {
    if (block == nullptr) return;
    // The gate opens before the address can be handed out again.
    if (ReplyGates* gates = m_gates.load(std::memory_order_relaxed)) gates->releaseWaiter(block);
    const size_t size = malloc_usable_size(block) / kPage * kPage;
    if (pooledSize(size) && !underPressure()) {
        vrv::MutexLock lock(m_lock);
        // A copy is put once: it is never in the pool already.
        assert(std::none_of(m_slots, m_slots + m_count, [block](const Slot& s) { return s.block == block; }));
        if (m_count < kSlots && m_bytes + size <= kMaxBytes) {
            // Reported as freed before a later copy can take it; poisoned
            // while it waits.
            reportFreed(block, size);
            ASAN_POISON_MEMORY_REGION(block, size);
            m_slots[m_count++] = Slot{block, size};
            m_bytes += size;
            return;
        }
    } else if (underPressure()) {
        drain();
    }
    std::free(block);
}

void CopyPool::drain() {
    Slot slots[kSlots];
    size_t count = 0;
    {
        vrv::MutexLock lock(m_lock);
        for (size_t i = 0; i < m_count; ++i) slots[i] = m_slots[i];
        count = m_count;
        m_count = 0;
        m_bytes = 0;
    }
    for (size_t i = 0; i < count; ++i) {
        // A free of a buffer already reported as freed: the observers must
        // not see it twice, and the allocator must see it unpoisoned.
        ASAN_UNPOISON_MEMORY_REGION(slots[i].block, slots[i].size);
        reportAllocated(slots[i].block, slots[i].size);
        std::free(slots[i].block);
    }
}
