// SPDX-License-Identifier: MIT
// The delivery queue on its own: events come out in the order they went in,
// in batches, also when many threads push at once; the bound refuses what
// would pass it, once per episode in the report; a thread that sleeps on the
// queue is woken by the next push; and discardAll puts every block back.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "copy_pool.h"
#include "delivery_queue.h"
#include "event_record.h"

namespace {

// The blocks of the test's events, from the core's own pool.
CopyPool g_pool;

EventBlock* block(uint32_t seq, uint32_t length = 0, uint32_t source = 0x100) {
    EventBlock* made = g_pool.take(length);
    EXPECT_NE(made, nullptr);
    made->event = PE_RECORD_INIT(_PlugInEvent);
    made->event.sourceId = source;
    made->event.eventClass = seq;
    made->event.length = length;
    made->event.data = length != 0 ? made->data() : nullptr;
    return made;
}

// Pushes a new event; a refused block goes back to the pool.
DeliveryQueue::PushResult push(DeliveryQueue& queue, uint32_t seq, uint32_t length = 0, size_t reserve = 0) {
    EventBlock* made = block(seq, length);
    const DeliveryQueue::PushResult result = queue.push(made, reserve);
    if (result.outcome != DeliveryQueue::Outcome::Queued) g_pool.put(made);
    return result;
}

_PlugInEvent record(uint32_t seq, uint32_t length = 0) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.length = length;
    event.eventClass = seq;
    return event;
}

// Delivers one taken event: its charge ends with the next take.
uint32_t deliverOne(DeliveryQueue& queue, EventList& batch) {
    EventBlock* taken = batch.pop();
    const uint32_t seq = taken->event.eventClass;
    queue.delivered(taken->event);
    g_pool.put(taken);
    return seq;
}

std::vector<uint32_t> drain(DeliveryQueue& queue, EventList& batch) {
    std::vector<uint32_t> seqs;
    while (!batch.empty()) seqs.push_back(deliverOne(queue, batch));
    // The charge of what was delivered ends with the next take.
    queue.takeAll(batch);
    return seqs;
}

// Pushes in rounds, taking everything after each round, and into a batch
// that may still hold records: the sequence taken is the sequence pushed.
TEST(DeliveryQueue, TakesEverythingInOrderInBatches) {
    struct Case {
        const char* name;
        std::vector<unsigned> rounds;  // records pushed before each take
        bool keepBatch;                // take into a batch not yet drained
    };
    const Case cases[] = {
        {"one record", {1}, false},
        {"many", {65, 200, 1}, false},
        {"empty takes between", {3, 0, 0, 5}, false},
        {"appended to a batch", {10, 70, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryQueue queue;
        EventList batch;
        std::vector<uint32_t> taken;
        uint32_t seq = 0;
        for (unsigned n : c.rounds) {
            for (unsigned i = 0; i < n; ++i)
                ASSERT_EQ(push(queue, seq++).outcome, DeliveryQueue::Outcome::Queued);
            EXPECT_EQ(queue.takeAll(batch), n);
            if (!c.keepBatch) {
                for (uint32_t s : drain(queue, batch)) taken.push_back(s);
            }
        }
        for (uint32_t s : drain(queue, batch)) taken.push_back(s);
        ASSERT_EQ(taken.size(), seq);
        for (uint32_t i = 0; i < seq; ++i) EXPECT_EQ(taken[i], i);
        EXPECT_EQ(queue.queued(), seq);
        EXPECT_EQ(queue.charged(), 0u) << "every record delivered, nothing charged";
    }
}

// The bound counts records and data until they are delivered and the next
// batch is taken; a push that
// would pass it is refused, and only the first refusal of an episode says
// so. The episode ends once the charge is below half the bound.
TEST(DeliveryQueue, BoundRefusesOncePerEpisode) {
    const size_t per = DeliveryQueue::charge(record(0, 1024));
    struct Case {
        const char* name;
        size_t limit;
        unsigned fits;  // records of 1 KiB that fit
    };
    const Case cases[] = {
        {"exactly ten", 10 * per, 10},
        {"ten and a bit", 10 * per + per / 2, 10},
        {"none", per - 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryQueue queue(c.limit);
        for (unsigned i = 0; i < c.fits; ++i)
            ASSERT_EQ(push(queue, i, 1024).outcome, DeliveryQueue::Outcome::Queued);
        EXPECT_LE(queue.charged(), c.limit);
        const DeliveryQueue::PushResult first = push(queue, 99, 1024);
        EXPECT_EQ(first.outcome, DeliveryQueue::Outcome::Full);
        EXPECT_TRUE(first.episodeBegins);
        for (int i = 0; i < 5; ++i) {
            const DeliveryQueue::PushResult again = push(queue, 99, 1024);
            EXPECT_EQ(again.outcome, DeliveryQueue::Outcome::Full);
            EXPECT_FALSE(again.episodeBegins);
        }
        EXPECT_EQ(queue.refused(), 6u);
        // Taken but not delivered: still charged, still full.
        EventList batch;
        queue.takeAll(batch);
        EXPECT_EQ(push(queue, 99, 1024).outcome, DeliveryQueue::Outcome::Full);
        drain(queue, batch);
        EXPECT_EQ(queue.charged(), 0u);
        if (c.fits == 0) continue;
        // Room again; a new episode reports again.
        EXPECT_EQ(push(queue, 100, 1024).outcome, DeliveryQueue::Outcome::Queued);
        for (unsigned i = 1; i < c.fits; ++i) push(queue, 100 + i, 1024);
        EXPECT_TRUE(push(queue, 200, 1024).episodeBegins);
        EXPECT_EQ(queue.discardAll(g_pool), c.fits);
    }
}

// Within an episode, refusals keep quiet even when some room comes back, as
// long as the queue stays above half its bound.
TEST(DeliveryQueue, EpisodeEndsBelowHalfTheBound) {
    const size_t per = DeliveryQueue::charge(record(0, 1000));
    DeliveryQueue queue(10 * per);
    for (unsigned i = 0; i < 10; ++i) push(queue, i, 1000);
    EXPECT_TRUE(push(queue, 10, 1000).episodeBegins);
    EventList batch;
    queue.takeAll(batch);
    // Deliver two: room for two once the next batch is taken, still above
    // half.
    for (int i = 0; i < 2; ++i) deliverOne(queue, batch);
    EXPECT_EQ(push(queue, 11, 1000).outcome, DeliveryQueue::Outcome::Full) << "charged until the take";
    queue.takeAll(batch);
    EXPECT_EQ(push(queue, 11, 1000).outcome, DeliveryQueue::Outcome::Queued);
    EXPECT_EQ(push(queue, 12, 1000).outcome, DeliveryQueue::Outcome::Queued);
    EXPECT_FALSE(push(queue, 13, 1000).episodeBegins) << "the same episode";
    // Deliver everything: the next push ends the episode.
    drain(queue, batch);
    drain(queue, batch);
    EXPECT_EQ(push(queue, 14, 1000).outcome, DeliveryQueue::Outcome::Queued);
    for (unsigned i = 1; i < 10; ++i) push(queue, 14 + i, 1000);
    EXPECT_TRUE(push(queue, 30, 1000).episodeBegins) << "a new episode";
    queue.discardAll(g_pool);
}

// A full queue still takes the service's own messages, within the reserve
// beyond the bound and in order with the rest; past the reserve they are
// refused too. An unbounded queue's reserve does not wrap.
TEST(DeliveryQueue, ReserveBeyondTheBoundForTheServicesOwnMessages) {
    const size_t per = DeliveryQueue::charge(record(0, 1000));
    constexpr size_t kReserve = DeliveryQueue::kOwnReserveBytes;
    DeliveryQueue queue(4 * per);
    for (unsigned i = 0; i < 4; ++i) push(queue, i, 1000);
    EXPECT_EQ(push(queue, 4, 1000).outcome, DeliveryQueue::Outcome::Full);
    const unsigned own = static_cast<unsigned>(kReserve / per);
    ASSERT_GT(own, 0u);
    for (unsigned i = 0; i < own; ++i)
        ASSERT_EQ(push(queue, 10 + i, 1000, kReserve).outcome, DeliveryQueue::Outcome::Queued) << i;
    EXPECT_EQ(push(queue, 99, 1000, kReserve).outcome, DeliveryQueue::Outcome::Full);
    EXPECT_EQ(push(queue, 99, 1000).outcome, DeliveryQueue::Outcome::Full);
    EXPECT_EQ(queue.refused(), 3u);
    EventList batch;
    queue.takeAll(batch);
    std::vector<uint32_t> expected = {0, 1, 2, 3};
    for (unsigned i = 0; i < own; ++i) expected.push_back(10 + i);
    EXPECT_EQ(drain(queue, batch), expected);

    DeliveryQueue unbounded;
    EXPECT_EQ(push(unbounded, 0, 1000, kReserve).outcome, DeliveryQueue::Outcome::Queued);
    unbounded.discardAll(g_pool);
}

// discardAll puts every block back undelivered, data or none, and ends
// their charge; the copies' observer sees each data buffer end once.
TEST(DeliveryQueue, DiscardAllPutsEveryBlockBack) {
    static std::map<void*, int>* freed = nullptr;
    std::map<void*, int> ends;
    freed = &ends;
    const int slot = vrv_copies_watch([](void* copy, size_t) { ++(*freed)[copy]; }, nullptr);
    ASSERT_GE(slot, 0);
    DeliveryQueue queue;
    std::vector<void*> copies;
    for (uint32_t i = 0; i < 130; ++i) {
        EventBlock* made = block(i, i % 3 == 0 ? 0 : 40 * i);
        if (made->event.data != nullptr) copies.push_back(made->event.data);
        ASSERT_EQ(queue.push(made).outcome, DeliveryQueue::Outcome::Queued);
    }
    EXPECT_EQ(queue.discardAll(g_pool), 130u);
    vrv_copies_unwatch(slot);
    EXPECT_EQ(ends.size(), copies.size());
    for (void* copy : copies) EXPECT_EQ(ends[copy], 1) << copy;
    EXPECT_EQ(queue.charged(), 0u);
    EXPECT_EQ(queue.discardAll(g_pool), 0u);
}

// Many senders push at once while the taker takes batches and puts the
// blocks back on its own thread. Each sender's events come out in its
// order, none is lost or doubled, and the order is the order of the pushes:
// an event whose push began after another's had returned comes after it.
TEST(DeliveryQueue, OrderAcrossSendersUnderManyThreads) {
    constexpr uint32_t kSenders = 8;
    constexpr uint32_t kEach = 20000;
    DeliveryQueue queue;
    // Per event (sender, index): the pushes that had returned when its own
    // began, and its place among the returns.
    std::vector<std::vector<uint64_t>> returnedBefore(kSenders, std::vector<uint64_t>(kEach));
    std::vector<std::vector<uint64_t>> returnRank(kSenders, std::vector<uint64_t>(kEach));
    std::atomic<uint64_t> returned{0};
    std::vector<std::pair<uint32_t, uint32_t>> order;
    order.reserve(kSenders * kEach);
    std::thread taker([&] {
        EventList batch;
        while (order.size() < kSenders * kEach) {
            queue.sleepUntilQueued();
            queue.takeAll(batch);
            while (!batch.empty()) {
                EventBlock* taken = batch.pop();
                order.emplace_back(taken->event.sourceId, taken->event.eventClass);
                queue.delivered(taken->event);
                g_pool.put(taken);
            }
        }
    });
    std::vector<std::thread> senders;
    for (uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (uint32_t i = 0; i < kEach; ++i) {
                EventBlock* made = block(i, i % 2 == 0 ? 0 : 24, s);
                returnedBefore[s][i] = returned.load();
                ASSERT_EQ(queue.push(made).outcome, DeliveryQueue::Outcome::Queued);
                returnRank[s][i] = returned.fetch_add(1);
            }
        });
    }
    for (std::thread& sender : senders) sender.join();
    taker.join();
    ASSERT_EQ(order.size(), size_t(kSenders) * kEach);
    std::vector<uint32_t> next(kSenders, 0);
    // The greatest place in the order of the events by their return rank.
    std::vector<size_t> placeOfRank(order.size());
    for (size_t place = 0; place < order.size(); ++place) {
        const auto [s, i] = order[place];
        ASSERT_LT(s, kSenders);
        ASSERT_EQ(i, next[s]) << "sender " << s << " out of its order at place " << place;
        ++next[s];
        placeOfRank[returnRank[s][i]] = place;
    }
    std::vector<size_t> latestBefore(order.size() + 1, 0);  // [r]: latest place of ranks < r, plus one
    for (size_t r = 0; r < order.size(); ++r)
        latestBefore[r + 1] = std::max(latestBefore[r], placeOfRank[r] + 1);
    for (size_t place = 0; place < order.size(); ++place) {
        const auto [s, i] = order[place];
        ASSERT_GE(place, latestBefore[returnedBefore[s][i]])
            << "sender " << s << " event " << i << " came before an event whose push had returned";
    }
    EXPECT_EQ(queue.queued(), uint64_t(kSenders) * kEach);
    EventList none;
    EXPECT_EQ(queue.takeAll(none), 0u);
    EXPECT_EQ(queue.charged(), 0u);
}

// A sleeper with nothing queued sleeps until a push; a sleeper that finds
// events queued does not sleep at all; wake() wakes it whatever is queued. The
// pushes race the sleeper's announcement many times over: a lost wake-up
// would leave the sleeper asleep and the test hanging.
TEST(DeliveryQueue, WakeUps) {
    {
        DeliveryQueue queue;
        push(queue, 1);
        queue.sleepUntilQueued();  // returns at once: one event is queued
        EXPECT_EQ(queue.discardAll(g_pool), 1u);
    }
    for (const bool byWake : {false, true}) {
        SCOPED_TRACE(byWake ? "wake" : "push");
        DeliveryQueue queue;
        constexpr int kRounds = 20000;
        std::atomic<int> round{0};
        std::thread sleeper([&] {
            EventList batch;
            for (int r = 0; r < kRounds; ++r) {
                round.store(r + 1);
                queue.sleepUntilQueued();
                queue.takeAll(batch);
                drain(queue, batch);
            }
        });
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load() < r) std::this_thread::yield();
            if (byWake)
                queue.wake();
            else
                push(queue, static_cast<uint32_t>(r));
        }
        sleeper.join();
        if (!byWake) {
            EXPECT_EQ(queue.queued(), uint64_t(kRounds));
        }
    }
}

}  // namespace
