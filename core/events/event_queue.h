/* SPDX-License-Identifier: MIT */
// The event queue: records held by value, first in first out, without a
// length limit. Records live in chunks of many, and one emptied chunk is kept
// for reuse, so that queueing an event costs no allocation in steady flow and
// a queued event costs little more than its record.
#pragma once

#include <vurevevuvo/plugin.h>

#include <cstddef>
#include <cstdint>

class EventQueue {
  public:
    EventQueue() = default;
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    bool empty() const { return m_size == 0; }
    size_t size() const { return m_size; }
    // Appends a copy of the record; false when no room could be allocated.
    bool push(const _PlugInEvent& event);
    // The oldest record; the queue must not be empty.
    const _PlugInEvent& front() const { return m_first->records[m_first->head]; }
    void pop();
    void swap(EventQueue& other);

  private:
    static constexpr uint32_t kPerChunk = 64;
    struct Chunk {
        Chunk* next;
        uint32_t head;  // first record still queued
        uint32_t tail;  // one past the last record written
        _PlugInEvent records[kPerChunk];
    };
    Chunk* newChunk();

    Chunk* m_first = nullptr;
    Chunk* m_last = nullptr;
    Chunk* m_spare = nullptr;
    size_t m_size = 0;
};
