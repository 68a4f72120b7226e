// SPDX-License-Identifier: MIT
#include "event_queue.h"

#include <cstdlib>
#include <cstring>
#include <utility>

// Consumes records at the head of a linked list of chunks and appends at its tail, without
// locking, so calls on one queue must not overlap.
EventQueue::~EventQueue() {
    while (m_first != nullptr) {
        Chunk* next = m_first->next;
        std::free(m_first);
        m_first = next;
    }
    std::free(m_spare);
}

EventQueue::Chunk* EventQueue::newChunk() {
    Chunk* chunk = m_spare;
    m_spare = nullptr;
    if (chunk == nullptr) chunk = static_cast<Chunk*>(std::malloc(sizeof(Chunk)));
    if (chunk == nullptr) return nullptr;
    chunk->next = nullptr;
    chunk->head = 0;
    chunk->tail = 0;
    return chunk;
}

bool EventQueue::push(const _PlugInEvent& event) {
    // A 65th record finds tail at 64 and links a second chunk; when no chunk can be had, the queue
    // stays unchanged.
    if (m_last == nullptr || m_last->tail == kPerChunk) {
        Chunk* chunk = newChunk();
        if (chunk == nullptr) return false;
        if (m_last == nullptr)
            m_first = chunk;
        else
            m_last->next = chunk;
        m_last = chunk;
    }
    std::memcpy(&m_last->records[m_last->tail], &event, sizeof event);
    ++m_last->tail;
    ++m_size;
    return true;
}

// The queue must not be empty, or m_size wraps below zero.
void EventQueue::pop() {
    --m_size;
    ++m_first->head;
    if (m_first->head < m_first->tail) return;
    Chunk* done = m_first;
    if (done == m_last) {
        // Empty now: keep the chunk in place and write it from the start.
        done->head = 0;
        done->tail = 0;
        return;
    }
    // push links a successor only behind a full chunk, so this one has no free slot left to lose.
    m_first = done->next;
    if (m_spare == nullptr)
        m_spare = done;
    else
        std::free(done);
}

// Only pointers and the count change owner; no record moves.
void EventQueue::swap(EventQueue& other) {
    std::swap(m_first, other.m_first);
    std::swap(m_last, other.m_last);
    std::swap(m_spare, other.m_spare);
    std::swap(m_size, other.m_size);
}
