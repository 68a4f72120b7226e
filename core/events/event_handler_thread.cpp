#include "event_handler_thread.h"

#include <chrono>
#include <cstdint>

#include "copy_pool.h"
#include "delivery_queue.h"
#include "event_delivery.h"
#include "wait.h"

namespace {
// After the queue has run empty the thread may look for the next event this
// long before it sleeps on the trigger: at a high rate of events it then
// rarely pays for a wake-up. It does so only while events come that close
// to each other, and never when it has no CPU to itself. A spin that finds
// nothing costs its whole length, so it is short: events that come further
// apart (20 000 a second are 50 us apart) cost one wake-up each, which is
// less CPU than spinning through every gap.
constexpr auto kSpin = std::chrono::microseconds(20);
// Events that come within this long of the thread going to sleep count as
// close together: the next time the queue runs empty, the thread spins.
constexpr auto kRecent = std::chrono::microseconds(20);
// After large data (the copies the pool recycles) both are longer: a sender
// that copies 1 MiB between events (one every 40-80 us) is close together
// too, and a wake-up on its path would cost it a good part of its bandwidth.
// A spin that misses then costs little beside the sender's copy.
constexpr auto kSpinAfterLarge = std::chrono::microseconds(100);
constexpr auto kRecentAfterLarge = std::chrono::microseconds(200);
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
        const bool large = m_delivery.lastLength() >= CopyPool::kMinBytes;
        if (maySpin && busy) {
            busy = vrv::spinFor(large ? kSpinAfterLarge : kSpin,
                                [&] { return get_signaled() || m_queue.queued() != seen; });
            if (busy) continue;
        }
        const auto before = vrv::Clock::now();
        // Sleeps unless something came since the pass began; events taken
        // in that pass then cost one empty pass at most.
        m_queue.sleepUnlessQueued(seen);
        busy = vrv::Clock::now() - before < (large ? kRecentAfterLarge : kRecent);
    }
    // The last pass: what was queued when the end began.
    m_delivery.deliverPending();
}
