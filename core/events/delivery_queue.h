// The queue of events waiting for the event handler thread, with the trigger
// that wakes it: senders push on their own threads, the event handler thread
// takes in order. Each record's data is a copy the core owns.
#pragma once

#include <vurevevuvo/plugin.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "event_queue.h"
#include "mutex.h"
#include "pt.h"

class DeliveryQueue {
  public:
    DeliveryQueue();
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    // Appends a copy of the record and wakes the event handler thread; false
    // when no room could be allocated.
    bool push(const _PlugInEvent& event) EXCLUDES(m_queueLock);
    // Takes the oldest record into `event`; false when the queue is empty.
    // `limit`, when not null, is the number of records the caller may still
    // take: it is set to the queue's length on the first take that sees it
    // at SIZE_MAX, and a take with it at 0 takes nothing.
    bool take(_PlugInEvent& event, size_t* limit) EXCLUDES(m_queueLock);
    // Empties the queue, handing each record's data to `dispose`.
    template <typename Dispose>
    void discardAll(Dispose&& dispose) EXCLUDES(m_queueLock) {
        EventQueue events;
        {
            vrv::MutexLock lock(m_queueLock);
            events.swap(m_events);
        }
        for (; !events.empty(); events.pop()) dispose(events.front().data);
    }

    // Wakes the event handler thread.
    void wake() { m_trigger.post(); }
    // Blocks until woken; several wakes before a wait count once.
    void wait() { m_trigger.wait(); }
    // Events queued so far; read without the lock to see that more came.
    uint64_t queued() const { return m_queued.load(std::memory_order_acquire); }

  private:
    vrv::Mutex m_queueLock;
    EventQueue m_events GUARDED_BY(m_queueLock);
    std::atomic<uint64_t> m_queued{0};
    pt::trigger m_trigger;
};
