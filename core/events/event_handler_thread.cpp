#include "event_handler_thread.h"

#include <chrono>
#include <cstdint>

#include "delivery_queue.h"
#include "event_delivery.h"
#include "wait.h"

namespace {
// After the queue has run empty the thread may look for the next event this
// long before it sleeps on the trigger: at a high rate of events it then
// rarely pays for a wake-up. It does so only while events come that close
// to each other, and never when it has no CPU to itself.
constexpr auto kSpin = std::chrono::microseconds(50);
// Events that come within this long of the thread going to sleep count as
// close together: the next time the queue runs empty, the thread spins.
// Longer than the spin: a sender that copies large data between events (a
// 1 MiB event every 60-80 us) is close together too.
constexpr auto kRecent = std::chrono::microseconds(200);
}  // namespace

EventHandlerThread::EventHandlerThread(DeliveryQueue& queue, EventDelivery& delivery)
    : pt::thread(false), m_queue(queue), m_delivery(delivery), m_call(delivery.call()) {}

void EventHandlerThread::execute() {
    const bool maySpin = vrv::spinningPays();
    // Whether the last sleep ended within kRecent, or the last spin saw an
    // event come.
    bool busy = false;
    while (!get_signaled()) {
        const uint64_t seen = m_queue.queued();
        m_delivery.deliverPending();
        if (m_call->abandoned()) return;
        if (get_signaled()) break;
        if (maySpin && busy) {
            busy = vrv::spinFor(kSpin, [&] { return get_signaled() || m_queue.queued() != seen; });
            if (busy) continue;
        }
        const auto before = vrv::Clock::now();
        // Sleeps unless something came since the pass began; events taken
        // in that pass then cost one empty pass at most.
        m_queue.sleepUnlessQueued(seen);
        busy = vrv::Clock::now() - before < kRecent;
    }
    // The last pass: what was queued when the end began.
    m_delivery.deliverPending();
}
