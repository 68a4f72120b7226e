// SPDX-License-Identifier: MIT
#include "delivery_queue.h"

DeliveryQueue::DeliveryQueue(size_t limitBytes) : m_limit(limitBytes), m_trigger(true, false) {}

DeliveryQueue::PushResult DeliveryQueue::push(const _PlugInEvent& event, size_t reserve) {
    const size_t cost = charge(event);
    const size_t limit = m_limit;
    const size_t bound = limit > SIZE_MAX - reserve ? SIZE_MAX : limit + reserve;
    bool wake = false;
    {
        vrv::MutexLock lock(m_queueLock);
        const size_t charged = m_charged.load(std::memory_order_relaxed);
        if (charged > bound || cost > bound - charged) {
            add(m_refused, uint64_t(1));
            const bool begins = !m_refusing;
            m_refusing = true;
            return {Outcome::Full, begins};
        }
        if (!m_events.push(event)) return {Outcome::NoMemory, false};
        add(m_charged, cost);
        add(m_queued, uint64_t(1));
        if (m_refusing && charged + cost < limit / 2) m_refusing = false;
        wake = m_sleeping;
        m_sleeping = false;
    }
    if (wake) m_trigger.post();
    return {Outcome::Queued, false};
}

size_t DeliveryQueue::takeAll(EventQueue& batch) {
    vrv::MutexLock lock(m_queueLock);
    m_charged.store(m_charged.load(std::memory_order_relaxed) - m_done, std::memory_order_relaxed);
    m_done = 0;
    m_sleeping = false;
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

void DeliveryQueue::sleepUntilQueued() {
    {
        vrv::MutexLock lock(m_queueLock);
        if (!m_events.empty()) return;
        m_sleeping = true;
    }
    m_trigger.wait();
}
