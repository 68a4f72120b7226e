// Who still holds each event data buffer the core copied: pairs of (buffer,
// holder ID), duplicates allowed. A buffer is freed by whoever ends its last
// hold.
#pragma once

#include <cstdint>
#include <map>

#include "mutex.h"

class PayloadRegistry {
  public:
    // Adds the pair (buffer, holder); a null buffer is ignored.
    void hold(void* buffer, uint32_t holder) EXCLUDES(m_lock);
    // Removes every pair (buffer, holder). True when that removed at least one
    // pair and no pair with the buffer is left: the caller then frees it.
    bool release(void* buffer, uint32_t holder) EXCLUDES(m_lock);
    // Removes every pair and frees each buffer named once. For the end of a
    // stop, when no holder is left that could release them.
    void freeAll() EXCLUDES(m_lock);

  private:
    vrv::Mutex m_lock;
    std::multimap<void*, uint32_t> m_refs GUARDED_BY(m_lock);
};
