// The queue of events waiting for the event handler thread, with the trigger
// that wakes it: senders push on their own threads, the event handler thread
// takes everything queued at once and delivers it in order. Each record's
// data is a copy the core owns.
//
// Wake-ups: a sender posts the trigger only when the event handler thread
// may be asleep. The thread announces it is going to sleep (m_sleeping)
// before it looks at the count of queued events one last time; a sender
// counts its event before it looks at m_sleeping. Both are sequentially
// consistent, so either the sender sees the announcement and posts, or the
// thread sees the new count and does not sleep: no wake-up is lost. A post
// that comes when the thread is awake after all leaves the trigger set,
// which costs one empty pass.
//
// The bound: records and data bytes queued and not yet delivered are charged
// against a limit; beyond it a push is refused (a push charges first and
// takes its charge back when refused, so pushes that race at the limit may
// refuse one that would just have fit). A refusal opens an episode,
// which ends once the charge has fallen below half the limit again, so a
// queue that stays full reports once, not once per event.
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
    static constexpr size_t kUnbounded = SIZE_MAX;

    explicit DeliveryQueue(size_t limitBytes = kUnbounded);
    DeliveryQueue(const DeliveryQueue&) = delete;
    DeliveryQueue& operator=(const DeliveryQueue&) = delete;

    // What one record is charged against the limit.
    static size_t charge(const _PlugInEvent& event) { return sizeof(_PlugInEvent) + event.length; }

    enum class Outcome { Queued, NoMemory, Full };
    struct PushResult {
        Outcome outcome;
        bool episodeBegins;  // Full, and the first refusal since the queue had room
    };
    // Appends a copy of the record and wakes the event handler thread if it
    // may be asleep.
    PushResult push(const _PlugInEvent& event) EXCLUDES(m_queueLock);
    // Moves every queued record, oldest first, to the end of `batch`. The
    // records stay charged until `delivered` is called for each.
    size_t takeAll(EventQueue& batch) EXCLUDES(m_queueLock);
    // One taken record is done with: its charge ends.
    void delivered(const _PlugInEvent& event) {
        m_charged.fetch_sub(charge(event), std::memory_order_relaxed);
    }
    // Empties the queue, handing each record's data to `dispose`; returns the
    // number of records.
    template <typename Dispose>
    size_t discardAll(Dispose&& dispose) EXCLUDES(m_queueLock) {
        EventQueue events;
        takeAll(events);
        size_t n = 0;
        for (; !events.empty(); events.pop(), ++n) {
            delivered(events.front());
            dispose(events.front().data);
        }
        return n;
    }

    // The limit, for a queue that nobody pushes into yet.
    void setLimit(size_t limitBytes) { m_limit.store(limitBytes, std::memory_order_relaxed); }
    size_t limit() const { return m_limit.load(std::memory_order_relaxed); }
    // Bytes charged now: records queued or taken and not yet delivered.
    size_t charged() const { return m_charged.load(std::memory_order_relaxed); }
    // Pushes refused for the limit so far.
    uint64_t refused() const { return m_refused.load(std::memory_order_relaxed); }

    // Wakes the event handler thread whether it sleeps or not.
    void wake() { m_trigger.post(); }
    // For the event handler thread: sleeps unless more than `seen` events
    // have been queued, or until woken.
    void sleepUnlessQueued(uint64_t seen);
    // Events queued so far; read without the lock to see that more came.
    uint64_t queued() const { return m_queued.load(std::memory_order_acquire); }

  private:
    vrv::Mutex m_queueLock;
    EventQueue m_events GUARDED_BY(m_queueLock);
    std::atomic<bool> m_refusing{false};
    std::atomic<size_t> m_limit;
    std::atomic<size_t> m_charged{0};
    std::atomic<uint64_t> m_refused{0};
    std::atomic<uint64_t> m_queued{0};
    std::atomic<bool> m_sleeping{false};
    pt::trigger m_trigger;
};
