#include "event_handler_thread.h"

#include <chrono>
#include <cstdint>

#include "delivery_queue.h"
#include "event_delivery.h"
#include "wait.h"

namespace {
// After the queue has run empty the thread looks for the next event this
// long before it sleeps on the trigger: at a steady rate of events it then
// rarely pays for a wake-up.
constexpr auto kSpin = std::chrono::microseconds(50);
}  // namespace

void EventHandlerThread::execute() {
    uint64_t seen = m_queue.queued();
    while (!get_signaled()) {
        const bool more = vrv::spinFor(kSpin, [&] { return get_signaled() || m_queue.queued() != seen; }) &&
                          !get_signaled();
        // Without a new event the trigger decides; with one the trigger may
        // stay set, which costs one empty pass later.
        if (!more) m_queue.wait();
        seen = m_queue.queued();
        m_delivery.deliverPending();
    }
}
