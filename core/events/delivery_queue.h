/* SPDX-License-Identifier: MIT */
// The queue of events waiting for the event handler thread, with the trigger
// that wakes it: senders push on their own threads, the event handler thread
// takes everything queued at once and delivers it in order. An event travels
// in a block of the core's (copy_pool.h): its record, then the copy of its
// data; the queue links the blocks, so that a push copies nothing.
//
// Everything a push decides is decided under the queue's one lock, which a
// sender takes once per event for a few words: the bound, the count, the
// link, and whether the event handler thread sleeps. No other shared word is
// written per event.
//
// Wake-ups: the event handler thread says it is going to sleep (m_sleeping)
// under the lock, after it has found the queue empty; the first sender after
// that clears the word and posts the trigger, after letting go of the lock.
// A sender that finds the thread awake posts nothing: the thread takes its
// event with the next batch.
//
// The bound: records and data bytes queued and not yet delivered are charged
// against a limit; beyond it a push is refused. The event handler thread
// gives back what it delivered once per batch, when it takes the next one. A
// refusal opens an episode, which ends once the charge has fallen below half
// the limit again, so a queue that stays full reports once, not once per
// event. The service's own messages (the throttling notices, the
// memory-state and settings documents, the clock-jump texts) may go
// kOwnReserveBytes beyond the limit: a queue that plugins filled must not
// keep them from hearing why video is refused.
#pragma once

#include <vurevevuvo/plugin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "copy_pool.h"
#include "mutex.h"
#include "pt.h"

// Events in the order they were queued, linked through their blocks; the
// list owns none of them.
struct EventList {
    EventBlock* first = nullptr;
    EventBlock* last = nullptr;

    bool empty() const { return first == nullptr; }
    void push(EventBlock* block) {
        block->next = nullptr;
        (last != nullptr ? last->next : first) = block;
        last = block;
    }
    // Unlinks the oldest; the list must not be empty.
    EventBlock* pop() {
        EventBlock* block = first;
        first = block->next;
        if (first == nullptr) last = nullptr;
        return block;
    }
    // Moves every event of `other` behind this list's.
    void splice(EventList& other) {
        if (other.empty()) return;
        (last != nullptr ? last->next : first) = other.first;
        last = other.last;
        other.first = other.last = nullptr;
    }
};

class DeliveryQueue {
  public:
    static constexpr size_t kUnbounded = SIZE_MAX;
    // Room beyond the limit for the service's own messages: some 200 of
    // them at the size of a memory-state document.
    static constexpr size_t kOwnReserveBytes = 64 * 1024;

    explicit DeliveryQueue(size_t limitBytes = kUnbounded);
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    // What one record is charged against the limit.
    static size_t charge(const _PlugInEvent& event) { return sizeof(_PlugInEvent) + event.length; }

    enum class Outcome { Queued, Full };
    struct PushResult {
        Outcome outcome;
        bool episodeBegins;  // Full, and the first refusal since the queue had room
    };
    // Links the block behind the events queued and wakes the event handler
    // thread if it sleeps; a block refused stays the caller's. `reserve`
    // bytes beyond the limit may be taken (the service's own messages).
    PushResult push(EventBlock* block, size_t reserve = 0) EXCLUDES(m_queueLock);
    // Moves every queued event, oldest first, to the end of `batch`, and
    // ends the charge of the records given to `delivered` since the last
    // take. For the event handler thread (and the stop, once that is gone).
    size_t takeAll(EventList& batch) EXCLUDES(m_queueLock);
    // One taken record is done with: its charge ends with the next take.
    void delivered(const _PlugInEvent& event) { m_done += charge(event); }
    // Puts every taken block of `events` back to `pool` undelivered, or
    // every queued one (discardAll); returns the number of events.
    size_t discard(EventList& events, CopyPool& pool);
    size_t discardAll(CopyPool& pool) EXCLUDES(m_queueLock);

    size_t limit() const { return m_limit; }
    // Bytes charged now: records queued or taken and not yet given back.
    size_t charged() const { return m_charged.load(std::memory_order_relaxed); }
    // Pushes refused for the limit so far.
    uint64_t refused() const { return m_refused.load(std::memory_order_relaxed); }

    // Wakes the event handler thread whether it sleeps or not.
    void wake() { m_trigger.post(); }
    // For the event handler thread: sleeps unless events are queued, until a
    // sender or wake() wakes it.
    void sleepUntilQueued() EXCLUDES(m_queueLock);
    // Events queued so far.
    uint64_t queued() const { return m_queued.load(std::memory_order_relaxed); }

  private:
    // One writer at a time, under the lock; read anywhere.
    template <typename T>
    static void add(std::atomic<T>& word, T n) {
        word.store(word.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
    }

    vrv::Mutex m_queueLock;
    EventList m_events GUARDED_BY(m_queueLock);
    bool m_refusing GUARDED_BY(m_queueLock) = false;
    bool m_sleeping GUARDED_BY(m_queueLock) = false;
    const size_t m_limit;
    std::atomic<size_t> m_charged{0};    // written under m_queueLock
    std::atomic<uint64_t> m_refused{0};  // written under m_queueLock
    std::atomic<uint64_t> m_queued{0};   // written under m_queueLock
    // The taking thread's: charges of records delivered since the last take,
    // and the events taken so far (the place of the last in the order).
    size_t m_done = 0;
    uint64_t m_taken = 0;
    pt::trigger m_trigger;
};
