// SPDX-License-Identifier: MIT
#include "event_handler_thread.h"

#include "delivery_queue.h"
#include "event_delivery.h"

EventHandlerThread::EventHandlerThread(DeliveryQueue& queue, EventDelivery& delivery)
    : pt::thread(false), m_queue(queue), m_delivery(delivery), m_call(delivery.call()) {}

void EventHandlerThread::execute() {
    while (!get_signaled()) {
        m_delivery.deliverPending();
        if (m_call->abandoned()) return;
        if (get_signaled()) break;
        // Senders that come while the thread delivers leave their events for
        // the next batch; only one that finds it asleep wakes it.
        m_queue.sleepUntilQueued();
    }
    // The last pass: what was queued when the end began.
    m_delivery.deliverPending();
}
