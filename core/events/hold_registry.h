// The hold registry: who still holds each event data buffer the core copied,
// as pairs of (buffer, holder ID), duplicates allowed. A buffer is freed by
// whoever ends its last hold.
//
// The receiver of the call under way holds its buffer without a pair: the
// event handler thread names the call in a slot (beginCall) and ends it
// (endCall), and only a receiver that keeps the buffer gets a pair then.
// Invariants that make this safe:
//  1. While a call is under way its buffer has the core's own pair, entered
//     when the event was queued and ended only by the event handler thread
//     after the last call of the pass; the router refuses releases under the
//     core's ID. So no release can free a buffer during its call, and the
//     call's own hold never needs to be counted to keep the buffer alive.
//  2. What the receiver's hold still decides is whether keepData, once the
//     call has returned, leaves it a pair: not when it released the buffer
//     during the call (from inside the call or from any other thread), as
//     with a pair entered before the call. A release marks the call word,
//     under m_lock, when the word names the call of its holder on its buffer.
//  3. The call word holds the holder, "in a call", "released" and a count of
//     calls, and changes only by whole-word stores, exchanges and compare-
//     exchanges. A release marks with a compare-exchange on the very word it
//     checked, so a mark never lands on a later call (the count differs).
//  4. A kept call ends under m_lock: the exchange that ends it reads the mark
//     and the pair is entered in the same lock hold. A release ahead of it
//     has marked the word (no pair then); a release after it finds the pair
//     and removes it. Either way the release ends the receiver's hold once.
//     A call that did not keep ends with a plain store: a release then either
//     marked a word nobody reads again or found neither call nor pair, which
//     is right for a receiver that holds nothing.
//  5. The pair of a kept buffer costs no allocation: enter reserved room
//     for one pair per receiver on the sender's thread, where a failure can
//     still be refused with PE_NO_MEMORY.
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

    // Enters a buffer that no one holds yet with its first hold, by
    // `holder`, and room for `room` further holds that then cost no
    // allocation. False when the memory for that could not be had; nothing
    // is entered then. A null buffer is ignored (true).
    bool enter(void* buffer, uint32_t holder, size_t room) EXCLUDES(m_lock);
    // Adds the pair (buffer, holder); a null buffer is ignored. False when
    // the pair could not be stored.
    bool hold(void* buffer, uint32_t holder) EXCLUDES(m_lock);
    // Removes every pair (buffer, holder), and the hold of the call under
    // way when it is that holder's on that buffer. True when that removed at
    // least one pair and no pair with the buffer is left: the caller then
    // frees it.
    bool release(void* buffer, uint32_t holder) EXCLUDES(m_lock);
    // For the event handler thread alone: `holder` is now called with
    // `buffer`, which has the core's own pair (invariant 1). A null buffer
    // is allowed and never gets a pair.
    void beginCall(void* buffer, uint32_t holder);
    // Ends the call begun last; `kept` is the receiver's keepData. The
    // receiver is left a pair when it kept the buffer and did not release it
    // during the call.
    void endCall(bool kept) EXCLUDES(m_lock);
    // Removes every pair and frees each buffer named once, but `spare`. For
    // the end of a stop, when no holder is left that could release them;
    // `spare` is the buffer of a call that never returned.
    void freeAll(void* spare = nullptr) EXCLUDES(m_lock);
    // Buffers with at least one pair.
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
};

// Ends the hold of `holder` on `data`; when that was the last, opens the
// reply gate waiting for the buffer and frees it (or gives it back to the
// registry's copies). True when it was freed.
bool endHold(HoldRegistry& holds, ReplyGates& gates, void* data, uint32_t holder);
