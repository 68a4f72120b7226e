// SPDX-License-Identifier: MIT
// The delivery queue on its own: records come out in the order they went in,
// in batches; the bound refuses what would pass it, once per episode in the
// report; and a thread that sleeps on the queue is woken by the next push.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "delivery_queue.h"
#include "event_queue.h"
#include "event_record.h"

namespace {

_PlugInEvent record(uint32_t seq, uint32_t length = 0) {
    _PlugInEvent event = PE_RECORD_INIT(_PlugInEvent);
    event.sourceId = 0x100;
    event.eventClass = seq;
    event.length = length;
    return event;
}

std::vector<uint32_t> drain(DeliveryQueue& queue, EventQueue& batch) {
    std::vector<uint32_t> seqs;
    for (; !batch.empty(); batch.pop()) {
        seqs.push_back(batch.front().eventClass);
        queue.delivered(batch.front());
    }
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
        {"one chunk", {64}, false},
        {"across chunks", {65, 200, 1}, false},
        {"empty takes between", {3, 0, 0, 5}, false},
        {"appended to a batch", {10, 70, 3}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeliveryQueue queue;
        EventQueue batch;
        std::vector<uint32_t> taken;
        uint32_t seq = 0;
        for (unsigned n : c.rounds) {
            for (unsigned i = 0; i < n; ++i)
                ASSERT_EQ(queue.push(record(seq++)).outcome, DeliveryQueue::Outcome::Queued);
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
            ASSERT_EQ(queue.push(record(i, 1024)).outcome, DeliveryQueue::Outcome::Queued);
        EXPECT_LE(queue.charged(), c.limit);
        const DeliveryQueue::PushResult first = queue.push(record(99, 1024));
        EXPECT_EQ(first.outcome, DeliveryQueue::Outcome::Full);
        EXPECT_TRUE(first.episodeBegins);
        for (int i = 0; i < 5; ++i) {
            const DeliveryQueue::PushResult again = queue.push(record(99, 1024));
            EXPECT_EQ(again.outcome, DeliveryQueue::Outcome::Full);
            EXPECT_FALSE(again.episodeBegins);
        }
        EXPECT_EQ(queue.refused(), 6u);
        // Taken but not delivered: still charged, still full.
        EventQueue batch;
        queue.takeAll(batch);
        EXPECT_EQ(queue.push(record(99, 1024)).outcome, DeliveryQueue::Outcome::Full);
        drain(queue, batch);
        EXPECT_EQ(queue.charged(), 0u);
        if (c.fits == 0) continue;
        // Room again; a new episode reports again.
        EXPECT_EQ(queue.push(record(100, 1024)).outcome, DeliveryQueue::Outcome::Queued);
        for (unsigned i = 1; i < c.fits; ++i) queue.push(record(100 + i, 1024));
        EXPECT_TRUE(queue.push(record(200, 1024)).episodeBegins);
        EXPECT_EQ(queue.discardAll([](void*) {}), c.fits);
    }
}

// Within an episode, refusals keep quiet even when some room comes back, as
// long as the queue stays above half its bound.
TEST(DeliveryQueue, EpisodeEndsBelowHalfTheBound) {
    const size_t per = DeliveryQueue::charge(record(0, 1000));
    DeliveryQueue queue(10 * per);
    for (unsigned i = 0; i < 10; ++i) queue.push(record(i, 1000));
    EXPECT_TRUE(queue.push(record(10, 1000)).episodeBegins);
    EventQueue batch;
    queue.takeAll(batch);
    // Deliver two: room for two once the next batch is taken, still above
    // half.
    for (int i = 0; i < 2; ++i, batch.pop()) queue.delivered(batch.front());
    EXPECT_EQ(queue.push(record(11, 1000)).outcome, DeliveryQueue::Outcome::Full) << "charged until the take";
    queue.takeAll(batch);
    EXPECT_EQ(queue.push(record(11, 1000)).outcome, DeliveryQueue::Outcome::Queued);
    EXPECT_EQ(queue.push(record(12, 1000)).outcome, DeliveryQueue::Outcome::Queued);
    EXPECT_FALSE(queue.push(record(13, 1000)).episodeBegins) << "the same episode";
    // Deliver everything: the next push ends the episode.
    drain(queue, batch);
    drain(queue, batch);
    EXPECT_EQ(queue.push(record(14, 1000)).outcome, DeliveryQueue::Outcome::Queued);
    for (unsigned i = 1; i < 10; ++i) queue.push(record(14 + i, 1000));
    EXPECT_TRUE(queue.push(record(30, 1000)).episodeBegins) << "a new episode";
    queue.discardAll([](void*) {});
}

// A full queue still takes the service's own messages, within the reserve
// beyond the bound and in order with the rest; past the reserve they are
// refused too. An unbounded queue's reserve does not wrap.
TEST(DeliveryQueue, ReserveBeyondTheBoundForTheServicesOwnMessages) {
    const size_t per = DeliveryQueue::charge(record(0, 1000));
    constexpr size_t kReserve = DeliveryQueue::kOwnReserveBytes;
    DeliveryQueue queue(4 * per);
    for (unsigned i = 0; i < 4; ++i) queue.push(record(i, 1000));
    EXPECT_EQ(queue.push(record(4, 1000)).outcome, DeliveryQueue::Outcome::Full);
    const unsigned own = static_cast<unsigned>(kReserve / per);
    ASSERT_GT(own, 0u);
    for (unsigned i = 0; i < own; ++i)
        ASSERT_EQ(queue.push(record(10 + i, 1000), kReserve).outcome, DeliveryQueue::Outcome::Queued) << i;
    EXPECT_EQ(queue.push(record(99, 1000), kReserve).outcome, DeliveryQueue::Outcome::Full);
    EXPECT_EQ(queue.push(record(99, 1000)).outcome, DeliveryQueue::Outcome::Full);
    EXPECT_EQ(queue.refused(), 3u);
    EventQueue batch;
    queue.takeAll(batch);
    std::vector<uint32_t> expected = {0, 1, 2, 3};
    for (unsigned i = 0; i < own; ++i) expected.push_back(10 + i);
    EXPECT_EQ(drain(queue, batch), expected);

    DeliveryQueue unbounded;
    EXPECT_EQ(unbounded.push(record(0, 1000), kReserve).outcome, DeliveryQueue::Outcome::Queued);
    unbounded.discardAll([](void*) {});
}

// discardAll hands every record's data to the disposer, in order.
TEST(DeliveryQueue, DiscardAllDisposesEveryRecord) {
    DeliveryQueue queue;
    std::vector<int> cells(130);
    for (int& cell : cells) {
        _PlugInEvent event = record(0, 4);
        event.data = &cell;
        queue.push(event);
    }
    std::vector<void*> disposed;
    EXPECT_EQ(queue.discardAll([&](void* data) { disposed.push_back(data); }), cells.size());
    ASSERT_EQ(disposed.size(), cells.size());
    for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(disposed[i], &cells[i]);
    EXPECT_EQ(queue.charged(), 0u);
    EXPECT_EQ(queue.discardAll([](void*) {}), 0u);
}

// A sleeper with nothing queued sleeps until a push; a sleeper that finds
// events queued does not sleep at all; wake() wakes it whatever is queued. The
// pushes race the sleeper's announcement many times over: a lost wake-up
// would leave the sleeper asleep and the test hanging.
TEST(DeliveryQueue, WakeUps) {
    {
        DeliveryQueue queue;
        queue.push(record(1));
        queue.sleepUntilQueued();  // returns at once: one event is queued
        EventQueue batch;
        queue.takeAll(batch);
    }
    for (const bool byWake : {false, true}) {
        SCOPED_TRACE(byWake ? "wake" : "push");
        DeliveryQueue queue;
        constexpr int kRounds = 20000;
        std::atomic<int> round{0};
        std::thread sleeper([&] {
            EventQueue batch;
            for (int r = 0; r < kRounds; ++r) {
                round.store(r + 1);
                queue.sleepUntilQueued();
                queue.takeAll(batch);
                for (; !batch.empty(); batch.pop()) queue.delivered(batch.front());
            }
        });
        for (int r = 1; r <= kRounds; ++r) {
            while (round.load() < r) std::this_thread::yield();
            if (byWake)
                queue.wake();
            else
                queue.push(record(static_cast<uint32_t>(r)));
        }
        sleeper.join();
        if (!byWake) {
            EXPECT_EQ(queue.queued(), uint64_t(kRounds));
        }
    }
}

}  // namespace
