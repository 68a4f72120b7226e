/* SPDX-License-Identifier: MIT */
// The recycling of large event data copies. A copy of 64 KiB or more is a
// fresh mapping or a fresh stretch of heap each time it is allocated, and
// every page of it faults on its first touch; steady video traffic of 1 MiB
// frames paid a few hundred page faults per event. The pool keeps a few of
// the buffers whose last hold ended and hands them to the next copies of a
// size they fit.
//
// What the pool keeps is small and bounded (kSlots buffers, kMaxBytes in
// all) and it stays counted by the heap measure the throttling reads: every
// buffer came from malloc and is not freed while it sits in the pool, so
// mallinfo (or the sanitizer's allocator count) still sees it as in use.
// Under memory pressure the pool frees what it keeps and keeps nothing.
//
// Copies that are not kMinBytes to kMaxBlock in whole pages come from malloc and go back to
// free as before. Under AddressSanitizer a buffer in the pool is poisoned, so
// a use of a released buffer is still reported while it waits there.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "mutex.h"

extern "C" {
// Observers of the recycling, for tools that follow every data buffer from
// its copy to its free (a heap checker, a test's accounting of the copies):
// `freed` is called when a buffer goes into the pool, as a free would be,
// and `allocated` when a copy takes one out of it, as a malloc would be.
// Either may be null. Up to two observers at once; the result is the slot
// to give back to vrv_copies_unwatch, or -1 when both are taken.
typedef void (*VrvCopyHook)(void* block, size_t size);
int vrv_copies_watch(VrvCopyHook freed, VrvCopyHook allocated);
void vrv_copies_unwatch(int slot);
}

class ReplyGates;

class CopyPool {
  public:
    static constexpr size_t kMinBytes = size_t(64) << 10;
    static constexpr size_t kMaxBlock = size_t(4) << 20;
    static constexpr size_t kMaxBytes = size_t(8) << 20;
    static constexpr size_t kSlots = 4;
    // Pooled copies are allocated in whole pages, so that copies of one
    // length share one size.
    static constexpr size_t kPage = 4096;

    CopyPool() = default;
    ~CopyPool();
    CopyPool(const CopyPool&) = delete;
    CopyPool& operator=(const CopyPool&) = delete;

    // Pressure is read from `flag` from now on (the throttling state): while
    // it is set, take() and put() empty the pool and keep nothing.
    void watchPressure(const std::atomic<bool>& flag) { m_pressure.store(&flag); }
    // The reply gates that put() opens from now on.
    void openGatesOf(ReplyGates& gates) { m_gates.store(&gates); }

    // A copy of at least `length` bytes (length > 0), or null when the
    // memory could not be had. Its life ends with put().
    void* take(size_t length) EXCLUDES(m_lock);
    // The one end of every copy (refused, delivered and kept by no one,
    // released at last, dropped at a stop): the request Read whose reply it
    // carried may send the next one, and the buffer is kept for a later copy
    // or freed. Null is ignored.
    void put(void* copy) EXCLUDES(m_lock);
    // Frees every buffer kept.
    void drain() EXCLUDES(m_lock);

  private:
    struct Slot {
        void* block;
        size_t size;  // usable bytes, a multiple of kPage
    };

    bool underPressure() const;

    mutable vrv::Mutex m_lock;
    Slot m_slots[kSlots] GUARDED_BY(m_lock) = {};
    size_t m_count GUARDED_BY(m_lock) = 0;
    size_t m_bytes GUARDED_BY(m_lock) = 0;
    std::atomic<const std::atomic<bool>*> m_pressure{nullptr};
    std::atomic<ReplyGates*> m_gates{nullptr};
};
