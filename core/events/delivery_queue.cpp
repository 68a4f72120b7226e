// SPDX-License-Identifier: MIT
#include "delivery_queue.h"

#include <cassert>

DeliveryQueue::DeliveryQueue(size_t limitBytes) : m_limit(limitBytes), m_trigger(true, false) {}

DeliveryQueue::PushResult DeliveryQueue::push(EventBlock* block, size_t reserve) {
    const size_t cost = charge(block->event);
    const size_t limit = m_limit;
    // Saturates instead of wrapping: with kUnbounded and a reserve of 65536 the sum would wrap to
    // 65535 and refuse nearly everything.
    const size_t bound = limit > SIZE_MAX - reserve ? SIZE_MAX : limit + reserve;
    bool wake = false;
    {
        vrv::MutexLock lock(m_queueLock);
        const size_t charged = m_charged.load(std::memory_order_relaxed);
        // An earlier push with a reserve may have charged past this push's bound, so that is
        // tested first; otherwise bound - charged would wrap and let the block in.
        if (charged > bound || cost > bound - charged) {
            add(m_refused, uint64_t(1));
            const bool begins = !m_refusing;
            m_refusing = true;
            return {Outcome::Full, begins};
        }
        add(m_charged, cost);
        add(m_queued, uint64_t(1));
#ifndef NDEBUG
        block->sequence = m_queued.load(std::memory_order_relaxed);
#endif
        m_events.push(block);
        // This push counts too: at a limit of 1000, 300 charged plus a cost of 150 ends the
        // episode, plus 200 does not.
        if (m_refusing && charged + cost < limit / 2) m_refusing = false;
        wake = m_sleeping;
        m_sleeping = false;
    }
    if (wake) m_trigger.post();
    return {Outcome::Queued, false};
}

size_t DeliveryQueue::takeAll(EventList& batch) {
    EventList taken;
    uint64_t queued;
    {
        vrv::MutexLock lock(m_queueLock);
        m_charged.store(m_charged.load(std::memory_order_relaxed) - m_done, std::memory_order_relaxed);
        m_done = 0;
        // A sleep ended by wake() leaves the word set; clearing it spares the next sender a
        // needless post.
        m_sleeping = false;
        taken.splice(m_events);
        queued = m_queued.load(std::memory_order_relaxed);
    }
    // Counted without walking the list, and before the debug loop below advances m_taken.
    const size_t n = static_cast<size_t>(queued - m_taken);
#ifndef NDEBUG
    // A batch goes on where the last one ended, in the order of the lock.
    for (const EventBlock* block = taken.first; block != nullptr; block = block->next)
        assert(block->sequence == ++m_taken);
    assert(m_taken == queued);
#endif
    m_taken = queued;
    batch.splice(taken);
    return n;
}

size_t DeliveryQueue::discard(EventList& events, CopyPool& pool) {
    size_t n = 0;
    for (; !events.empty(); ++n) {
        EventBlock* block = events.pop();
        // The charge is read from the record, so this comes before put(), which may free the
        // block.
        delivered(block->event);
        pool.put(block);
    }
    return n;
}

size_t DeliveryQueue::discardAll(CopyPool& pool) {
    // Each take also ends the charge of what the last one discarded, so the
    // take that finds nothing leaves the charge at zero.
    size_t n = 0;
    for (EventList events; takeAll(events) != 0;) n += discard(events, pool);
    return n;
}

void DeliveryQueue::sleepUntilQueued() {
    {
        vrv::MutexLock lock(m_queueLock);
        // Tested under the lock that push() takes: a sender has either linked its event already or
        // will find m_sleeping set.
        if (!m_events.empty()) return;
        m_sleeping = true;
    }
    m_trigger.wait();
}
