/* SPDX-License-Identifier: MIT */
// The hold registry: who holds the event data buffers that plugins kept, as
// pairs of (buffer, holder ID), duplicates allowed, in one map under one
// lock. A buffer is put back (copy_pool.h) by whoever ends its last hold.
//
// A buffer that no receiver keeps never enters the map, and a receiver that
// keeps nothing costs the registry no lock. A queued event's buffer belongs
// to the delivery side: the queue, then the event handler thread's pass over
// its receivers, which ends with endPass. The receiver being called holds
// the buffer through the call word (beginCall: which call of the pass, and
// whose), which the thread writes without the lock; a release during the
// call that finds no pair notes that word under the lock, so that the
// receiver's keepData, once the call has returned, leaves it no pair
// (endCall compares the note with its own word). The pass's first call
// takes the lock once to forget the note of an earlier pass. With the first
// pair of a pass the pass's own hold becomes a pair too (the core's ID), so
// that a release never puts a buffer whose pass is still under way.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "copy_pool.h"
#include "mutex.h"

class HoldRegistry {
  public:
    // Where the copies come from, and where a buffer goes at its last hold.
    CopyPool& copies() { return m_copies; }

    // Ends the hold of `holder` on `buffer`: every pair of it, and the hold
    // of the call under way when it is that holder's on that buffer. Puts
    // the buffer back when that removed the last pair; true then.
    bool release(void* buffer, uint32_t holder) EXCLUDES(m_lock);
    // For the event handler thread alone, around each call of a receiver:
    // `holder` is now called with `buffer` (null for an event without data),
    // and then the call has returned; `kept` is the receiver's keepData, and
    // `room` the most receivers a buffer can have.
    void beginCall(void* buffer, uint32_t holder) EXCLUDES(m_lock);
    void endCall(void* buffer, bool kept, size_t room) EXCLUDES(m_lock);
    // For the event handler thread: the pass over `buffer` has ended, and
    // with it the core's own hold; the buffer is put back unless a receiver
    // still holds it (true when it was).
    bool endPass(void* buffer) EXCLUDES(m_lock);
    // The pass over `buffer` will not end: the event handler thread was given
    // up on, or came back only once it had been. The buffer is kept until
    // freeAll (a receiver may have kept it without its keep being seen).
    void cutPass(void* buffer) EXCLUDES(m_lock);
    // Kept buffers whose keep could not be recorded for want of memory: such
    // a buffer is never put back, since that would pull it from under a
    // plugin that still uses it.
    uint64_t unrecorded() const { return m_unrecorded.load(std::memory_order_relaxed); }
    // Removes every pair and puts each buffer back once, but `spare`. For
    // the end of a stop, when no holder is left that could release them;
    // `spare` is the buffer of a call that never returned.
    void freeAll(void* spare = nullptr) EXCLUDES(m_lock);
    // Buffers with at least one pair.
    size_t size() const EXCLUDES(m_lock);

  private:
    using Holders = std::vector<uint32_t>;
    // Removes the pairs of `holder` on `buffer`; true when that removed the
    // last pair of the buffer.
    bool removePairs(void* buffer, uint32_t holder) REQUIRES(m_lock);

    CopyPool m_copies;
    mutable vrv::Mutex m_lock;
    std::unordered_map<void*, Holders> m_refs GUARDED_BY(m_lock);
    // The call under way: its holder in the high half, its place in the
    // pass in the low half. Written by the event handler thread alone.
    std::atomic<uint64_t> m_calling{0};
    // The pass whose calls m_calling counts, and the call word a release
    // during a call noted (0: none).
    void* m_pass GUARDED_BY(m_lock) = nullptr;
    uint64_t m_releasedCall GUARDED_BY(m_lock) = 0;
    // The pass under way and its calls so far: the event handler thread's.
    void* m_opened = nullptr;
    uint32_t m_calls = 0;
    // The buffer of the pass under way once it has the core's pair, and the
    // one whose keep could not be recorded: the event handler thread's, and
    // the stop's once that thread is gone, so a pass that nobody kept from
    // ends without the lock.
    void* m_entered = nullptr;
    void* m_lost = nullptr;
    std::atomic<uint64_t> m_unrecorded{0};
};
