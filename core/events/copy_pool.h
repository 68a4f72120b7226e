/* SPDX-License-Identifier: MIT */
// The blocks that queued events travel in: each holds the event's record
// and, after it, the core's copy of its data. From their take to their one
// put.
//
// Small copies (up to kSmallMax bytes) come from a pool of the thread that
// sends them: one free list per size class (the record alone, for an event
// without data, and powers of two from 64 bytes).
// Whatever thread puts a copy, the block goes back to its sender's pool:
// onto the sender's own list when the sender puts it, else onto a lock-free
// stack that only the sender empties, when its own list of that class has
// run dry. So the allocator never sees a block freed on another thread than
// the one that allocated it, and a steady stream of events allocates
// nothing. A pool keeps at most kPoolBytes on its own lists, and as much
// again given back by other threads and not yet taken over; a block past
// that is freed at its put (what is out is bounded by the queue's bound and
// the holds of plugins, not by the pool). When a thread ends, its pool frees
// what it keeps, and each block still out (queued, or kept by a plugin) is
// freed at its put, the last of them with the pool: a thread-exit path that
// works for threads the core did not create (a pthread key's destructor).
//
// Large copies (more than kSmallMax) are whole pages; a few of the blocks
// whose copies ended are kept (kSlots blocks, kMaxBytes in all, of at most
// kMaxBlock each) for later copies of a size they fit: a fresh block is a
// fresh mapping whose every page faults on its first touch.
//
// Every block comes from the heap and is not freed while it is kept, so the
// heap measure that the throttling reads still counts it. Under memory
// pressure (the throttling flag) no block is kept: the large blocks are
// freed at once, a pool frees its lists at its thread's next copy, and
// copies are blocks of their own. Under AddressSanitizer a kept block is
// poisoned, so a use of a copy that was put is still reported.
#pragma once

#include <vurevevuvo/plugin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mutex.h"

extern "C" {
// Observers of every copy, for tools that follow each data buffer from its
// copy to its end (a heap checker, a test's accounting of the copies):
// `allocated` is called when a copy has been taken, before it is filled,
// and may refuse it (a result of 0) as if no memory could be had; `freed`
// when a copy is put. Either may be null. Up to two observers at once; the
// result is the slot to give back to vrv_copies_unwatch, or -1 when both
// are taken.
typedef int (*VrvCopyTaken)(void* copy, size_t length);
typedef void (*VrvCopyHook)(void* copy, size_t length);
int vrv_copies_watch(VrvCopyHook freed, VrvCopyTaken allocated);
void vrv_copies_unwatch(int slot);
}

class ReplyGates;
struct SenderPool;

// The block of one event: its record, its place in the queue, and the
// pool's header; the copy of the data (data()) follows it. The record's data
// is data(), or null for an event without data.
struct alignas(std::max_align_t) EventBlock {
    _PlugInEvent event;
    // The next event queued after this one; the next block kept in a pool.
    EventBlock* next;
    SenderPool* home;  // a pooled block's pool
    uint32_t capacity;
    uint8_t kind;
    uint8_t sizeClass;
    uint8_t state;
#ifndef NDEBUG
    uint64_t sequence;  // its place in the order of the queue's lock
#endif
    void* data() { return this + 1; }
    static EventBlock* of(void* copy) { return static_cast<EventBlock*>(copy) - 1; }
};

class CopyPool {
  public:
    static constexpr size_t kSmallMax = size_t(64) << 10;
    static constexpr size_t kPoolBytes = size_t(1) << 20;
    static constexpr size_t kMaxBlock = size_t(4) << 20;
    static constexpr size_t kMaxBytes = size_t(8) << 20;
    static constexpr size_t kSlots = 4;
    static constexpr size_t kPage = 4096;

    CopyPool() = default;
    ~CopyPool();
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    // Pressure is read from `flag` from now on (the throttling state).
    void watchPressure(const std::atomic<bool>& flag) { m_pressure.store(&flag); }
    // The reply gates that put() opens from now on.
    void openGatesOf(ReplyGates& gates) { m_gates.store(&gates); }

    // A block with room for `length` bytes of data (0: the record alone),
    // or null when the memory could not be had. Its life ends with put(), on
    // any thread.
    EventBlock* take(size_t length) EXCLUDES(m_lock);
    // The one end of every block (refused, delivered and kept by no one,
    // released at last, dropped at a stop): the request Read whose reply it
    // carried may send the next one, and the block is kept for a later copy
    // or freed. put(copy) ends the block of that data. Null is ignored.
    void put(EventBlock* block) EXCLUDES(m_lock);
    void put(void* copy) EXCLUDES(m_lock) {
        if (copy != nullptr) put(EventBlock::of(copy));
    }
    // Frees every large block kept.
    void drain() EXCLUDES(m_lock);

  private:
    bool underPressure() const;
    // The end of a block's copy, whether it was put or refused at its take.
    void recycle(EventBlock* block, bool pressure) EXCLUDES(m_lock);
    EventBlock* takeLarge(size_t length, bool pressure) EXCLUDES(m_lock);
    void putLarge(EventBlock* block, bool pressure) EXCLUDES(m_lock);

    mutable vrv::Mutex m_lock;
    // Large blocks kept, in the order they were given back.
    EventBlock* m_slots[kSlots] GUARDED_BY(m_lock) = {};
    size_t m_count GUARDED_BY(m_lock) = 0;
    size_t m_bytes GUARDED_BY(m_lock) = 0;
    std::atomic<const std::atomic<bool>*> m_pressure{nullptr};
    std::atomic<ReplyGates*> m_gates{nullptr};
};
