#include "delivery_queue.h"

#include <cstring>

DeliveryQueue::DeliveryQueue() : m_trigger(true, false) {}

bool DeliveryQueue::push(const _PlugInEvent& event) {
    {
        vrv::MutexLock lock(m_queueLock);
        if (!m_events.push(event)) return false;
        m_queued.fetch_add(1, std::memory_order_release);
    }
    m_trigger.post();
    return true;
}

bool DeliveryQueue::take(_PlugInEvent& event, size_t* limit) {
    vrv::MutexLock lock(m_queueLock);
    if (limit != nullptr && *limit == SIZE_MAX) *limit = m_events.size();
    if (m_events.empty() || (limit != nullptr && *limit == 0)) return false;
    if (limit != nullptr) --*limit;
    std::memcpy(&event, &m_events.front(), sizeof event);
    m_events.pop();
    return true;
}
