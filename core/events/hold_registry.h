// The hold registry: who still holds each event data buffer the core copied,
// as pairs of (buffer, holder ID), duplicates allowed. A buffer is freed by
// whoever ends its last hold.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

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
    // Removes every pair (buffer, holder). True when that removed at least one
    // pair and no pair with the buffer is left: the caller then frees it.
    bool release(void* buffer, uint32_t holder) EXCLUDES(m_lock);
    // Removes every pair and frees each buffer named once. For the end of a
    // stop, when no holder is left that could release them.
    void freeAll() EXCLUDES(m_lock);

  private:
    // The holders of one buffer, one entry per pair.
    using Holders = std::vector<uint32_t>;
    using Map = std::unordered_map<void*, Holders>;
    // Entries of buffers whose last hold ended, kept with their holder lists
    // for the next buffers: in steady delivery a hold allocates nothing.
    static constexpr size_t kSpareEntries = 64;

    vrv::Mutex m_lock;
    Map m_refs GUARDED_BY(m_lock);
    std::vector<Map::node_type> m_spare GUARDED_BY(m_lock);
};

// Ends the hold of `holder` on `data`; when that was the last, opens the
// reply gate waiting for the buffer and frees it. True when it was freed.
bool endHold(HoldRegistry& holds, ReplyGates& gates, void* data, uint32_t holder);
