// The hold registry: who holds the event data buffers that plugins kept, as
// pairs of (buffer, holder ID), duplicates allowed. A buffer is freed by
// whoever ends its last hold.
//
// Most buffers never enter it. A queued event's buffer belongs to the
// delivery side (the queue, then the event handler thread's pass over its
// receivers), and the receiver of the call under way holds it without a
// pair: the event handler thread names the call in a slot (beginCall) and
// ends it (endCall). Only a receiver that keeps the buffer gets a pair, and
// with the first such pair of a pass the core's own hold becomes a pair too.
// Invariants that make this safe:
//  1. The pass's own hold: until the event handler thread ends the pass
//     (endPass), nothing else frees the buffer. Without an entry no release
//     can free it (a release frees only what had a pair); once a receiver
//     kept it, its entry has the core's pair, which only endPass removes
//     (the router refuses releases under the core's ID). So a release never
//     frees a buffer during its call, and the call's own hold never needs to
//     be counted to keep the buffer alive.
//  2. What the receiver's hold still decides is whether keepData, once the
//     call has returned, leaves it a pair: not when it released the buffer
//     during the call (from inside the call or from any other thread), as
//     with a pair entered before the call. A release marks the call word,
//     under m_lock, when the word names the call of its holder on its buffer.
//  3. The call word holds the holder, "in a call", "released" and a count of
//     calls, and changes only by whole-word stores, exchanges and compare-
//     exchanges. A release marks with a compare-exchange on the very word it
//     checked, so a mark never lands on a later call (the count differs).
//     A release by the receiver comes after its call has begun: the buffer
//     reaches the releasing thread only through the call and then the
//     plugin's own hand-over, so that thread sees the word that names the
//     call (the call's start is a release store; no fence is needed).
//  4. A kept call ends under m_lock: the exchange that ends it reads the mark
//     and the pair (and the entry with the core's pair, the first time) is
//     entered in the same lock hold. A release ahead of it has marked the
//     word (no pair then); a release after it finds the pair and removes it.
//     Either way the release ends the receiver's hold once. A call that did
//     not keep ends with a plain store: a release then either marked a word
//     nobody reads again or found neither call nor pair, which is right for
//     a receiver that holds nothing.
//  5. The entry made for a kept buffer comes from entries whose buffers were
//     freed, kept with their room, so steady keeping allocates nothing.
//     Should one have to be allocated and the memory not be there, the
//     receiver's keep cannot be recorded: the buffer is then never freed (a
//     leak, warned about), since freeing it would pull it from under a
//     plugin that still uses it.
//  6. endPass without an entry frees at once and takes no lock: the event
//     handler thread itself made every entry of the pass (m_entered).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "copy_pool.h"
#include "mutex.h"

class ReplyGates;

class HoldRegistry {
  public:
    HoldRegistry();

    // Adds the pair (buffer, holder); a null buffer is ignored. False when
    // the pair could not be stored.
    bool hold(void* buffer, uint32_t holder) EXCLUDES(m_lock);
    // Removes every pair (buffer, holder), and the hold of the call under
    // way when it is that holder's on that buffer. True when that removed at
    // least one pair and no pair with the buffer is left: the caller then
    // frees it.
    bool release(void* buffer, uint32_t holder) EXCLUDES(m_lock);
    // For the event handler thread alone: `holder` is now called with
    // `buffer`, whose pass has not ended (invariant 1). A null buffer is
    // allowed and never gets a pair.
    void beginCall(void* buffer, uint32_t holder);
    // Ends the call begun last; `kept` is the receiver's keepData, `room`
    // the most receivers a buffer can have. The receiver is left a pair when
    // it kept the buffer and did not release it during the call.
    void endCall(bool kept, size_t room) EXCLUDES(m_lock);
    // For the event handler thread: the pass over `buffer` has ended, and
    // with it the core's own hold. True when no one else holds the buffer:
    // the caller then frees it.
    bool endPass(void* buffer) EXCLUDES(m_lock);
    // The pass over `buffer` will not end: the event handler thread was given
    // up on, or came back only once it had been. The buffer is kept until
    // freeAll (a receiver may have kept it without its keep being seen).
    void cutPass(void* buffer) EXCLUDES(m_lock);
    // Kept buffers whose keep could not be recorded for want of memory
    // (invariant 5), and so are never freed.
    uint64_t unrecorded() const { return m_unrecorded.load(std::memory_order_relaxed); }
    // Removes every pair and frees each buffer named once, but `spare`. For
    // the end of a stop, when no holder is left that could release them;
    // `spare` is the buffer of a call that never returned.
    void freeAll(void* spare = nullptr) EXCLUDES(m_lock);
    // Buffers with at least one pair: those plugins keep, and the one of a
    // pass under way that a receiver kept.
    size_t size() const EXCLUDES(m_lock);
    // Where the copies come from and where a buffer goes at its last
    // release: large ones are recycled.
    CopyPool& copies() { return m_copies; }

  private:
    // The holders of one buffer, one entry per pair.
    using Holders = std::vector<uint32_t>;
    using Map = std::unordered_map<void*, Holders>;
    // Entries of buffers whose last hold ended, kept with their holder lists
    // for the next buffers: in steady delivery a hold allocates nothing.
    static constexpr size_t kSpareEntries = 64;

    CopyPool m_copies;
    mutable vrv::Mutex m_lock;
    Map m_refs GUARDED_BY(m_lock);
    std::vector<Map::node_type> m_spare GUARDED_BY(m_lock);
    // The call under way (invariant 3): its buffer, and its word, marked by
    // releases under m_lock.
    static constexpr uint64_t kInCall = uint64_t(1) << 32;
    static constexpr uint64_t kReleased = uint64_t(1) << 33;
    static constexpr int kCountShift = 34;
    std::atomic<void*> m_callBuffer{nullptr};
    std::atomic<uint64_t> m_callWord{0};
    uint64_t m_calls = 0;  // event handler thread only
    // The buffer of the pass under way once it has an entry with the core's
    // pair (invariant 6), and the one whose keep could not be recorded
    // (invariant 5). Written by the event handler thread; read by the stop
    // once that thread is joined or given up on.
    std::atomic<void*> m_entered{nullptr};
    std::atomic<void*> m_lost{nullptr};
    std::atomic<uint64_t> m_unrecorded{0};

    // An entry for `buffer` with room for `room` pairs, from the spares when
    // there is one; end() when the memory could not be had.
    Map::iterator newEntry(void* buffer, size_t room) REQUIRES(m_lock);
};

// Frees a copy no one holds any more: opens the reply gate waiting for the
// buffer and frees it (or gives it back to the registry's copies). Null is
// ignored.
void freeCopy(HoldRegistry& holds, ReplyGates& gates, void* data);
// Ends the hold of `holder` on `data`; when that was the last, frees it as
// freeCopy does. True when it was freed.
bool endHold(HoldRegistry& holds, ReplyGates& gates, void* data, uint32_t holder);
// Ends the pass over `data` (HoldRegistry::endPass) and frees it when that
// was the last hold.
void endPassHold(HoldRegistry& holds, ReplyGates& gates, void* data);
