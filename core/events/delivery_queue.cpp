#include "delivery_queue.h"

DeliveryQueue::DeliveryQueue(size_t limitBytes) : m_limit(limitBytes), m_trigger(true, false) {}

DeliveryQueue::PushResult DeliveryQueue::push(const _PlugInEvent& event) {
    const size_t cost = charge(event);
    // Charged first and taken back when refused: the queue's lock then
    // covers the record's copy alone, which every sender waits for.
    const size_t limit = m_limit.load(std::memory_order_relaxed);
    const size_t charged = m_charged.fetch_add(cost, std::memory_order_relaxed);
    if (charged > limit || cost > limit - charged) {
        m_charged.fetch_sub(cost, std::memory_order_relaxed);
        m_refused.fetch_add(1, std::memory_order_relaxed);
        const bool begins = !m_refusing.exchange(true, std::memory_order_relaxed);
        return {Outcome::Full, begins};
    }
    bool pushed = false;
    {
        vrv::MutexLock lock(m_queueLock);
        pushed = m_events.push(event);
    }
    if (!pushed) {
        m_charged.fetch_sub(cost, std::memory_order_relaxed);
        return {Outcome::NoMemory, false};
    }
    // The episode ends by the charge now, not by this push's: a sender that
    // was held up since it charged must not end an episode that began after.
    if (m_refusing.load(std::memory_order_relaxed) && m_charged.load(std::memory_order_relaxed) < limit / 2)
        m_refusing.store(false, std::memory_order_relaxed);
    // Counted once it can be taken; see the wake-ups above.
    m_queued.fetch_add(1, std::memory_order_seq_cst);
    if (m_sleeping.load(std::memory_order_seq_cst)) m_trigger.post();
    return {Outcome::Queued, false};
}

size_t DeliveryQueue::takeAll(EventQueue& batch) {
    vrv::MutexLock lock(m_queueLock);
    const size_t n = m_events.size();
    if (n == 0) return 0;
    if (batch.empty()) {
        batch.swap(m_events);
    } else {
        for (; !m_events.empty(); m_events.pop())
            if (!batch.push(m_events.front())) break;
    }
    return n - m_events.size();
}

void DeliveryQueue::sleepUnlessQueued(uint64_t seen) {
    m_sleeping.store(true, std::memory_order_seq_cst);
    if (m_queued.load(std::memory_order_seq_cst) == seen) m_trigger.wait();
    m_sleeping.store(false, std::memory_order_relaxed);
}
