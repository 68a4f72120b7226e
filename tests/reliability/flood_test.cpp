// SPDX-License-Identifier: MIT
// Floods and stuck receivers against the real core with trampoline plugins:
// a queue that nobody drains is bounded and refuses with PE_NO_MEMORY; a
// Write that never returns does not hold the stop up, and every other plugin
// is still closed and unloaded; a backlog behind a slow receiver does not
// hold it up either; and buffers released from another thread at random
// moments during their calls are each freed exactly once.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <wx/log.h>
#include "fault_hooks.h"

#include "log_capture.h"
#include "plugin_sandbox.h"
#include "service_core.h"
#include "tagged_data.h"
#include "trace.h"
#include "trampoline_core.h"

namespace {

using kit::FreeCounts;
using kit::kHangSeconds;
using kit::makeEvent;

// A gate a plugin's Write waits at until the test opens it.
class Gate {
  public:
    void pass() {
        std::unique_lock<std::mutex> lock(m_lock);
        ++m_waiting;
        m_cond.notify_all();
        m_cond.wait(lock, [this] { return m_open; });
        --m_waiting;
    }
    void open() {
        std::lock_guard<std::mutex> lock(m_lock);
        m_open = true;
        m_cond.notify_all();
    }
    bool someoneWaits() {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_waiting != 0;
    }

  private:
    std::mutex m_lock;
    std::condition_variable m_cond;
    bool m_open = false;
    int m_waiting = 0;
};

int32_t sendTagged(uint32_t sender, uint32_t seq, uint32_t length) {
    alignas(8) uint8_t buffer[1024];
    kit::fillTagged(buffer, length, sender, seq);
    return kit::send(makeEvent(0x7000 + sender, PE_SELECT_2, 0x2, buffer, length));
}

size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

class Flood : public kit::TrampolineCoreTest {
  protected:
    static size_t taggedCount(const kit::Plugin& plugin) {
        size_t n = 0;
        for (const kit::Call& d : plugin.deliveries()) n += d.tagged ? 1 : 0;
        return n;
    }
};

// Two senders of 1 KB events, and a receiver whose Write blocks: the queue
// fills up to its bound and no further, both senders get PE_NO_MEMORY, the
// heap stays flat while they keep trying, the log warns once; once the
// receiver goes on, every accepted event is delivered and new ones are taken
// again. Every copy, accepted or refused, is freed exactly once.
TEST_F(Flood, QueueBoundRefusesUntilTheReceiverDrainsIt) {
    constexpr size_t kLimit = 1 << 20;
    constexpr uint32_t kLength = 1024;
    constexpr uint32_t kSenders = 2;
    constexpr uint32_t kSeqs = 8000;
    constexpr int kRefusalsEach = 3000;
    FreeCounts frees(kSeqs, kSenders + 1);
    Gate gate;
    kit::Plugin& receiver = addPlugin("receiver.so", 0x1000);
    // Blocks in the Write of the first event of the last sender (the test).
    receiver.deliver = [&](const kit::Call& d) {
        if (d.tagged && d.tag.sender == kSenders) gate.pass();
        return false;
    };
    startCore(kLimit);
    kit::LogCapture log;
    ASSERT_EQ(sendTagged(kSenders, 0, kLength), PE_OK);
    ASSERT_TRUE(kit::waitUntil([&] { return gate.someoneWaits(); }));

    std::atomic<int> flatAfter{0};
    size_t heapAtFirst = 0, heapAtLast = 0;
    std::vector<uint32_t> accepted(kSenders, 0), sent(kSenders, 0);
    std::vector<int> refused(kSenders, 0), other(kSenders, 0);
    std::vector<std::thread> senders;
    std::mutex heapLock;
    for (uint32_t s = 0; s < kSenders; ++s) {
        senders.emplace_back([&, s] {
            for (uint32_t seq = 0; seq < kSeqs && refused[s] < kRefusalsEach; ++seq) {
                const int32_t status = sendTagged(s, seq, kLength);
                ++sent[s];
                if (status == PE_OK) {
                    ++accepted[s];
                } else if (status == PE_NO_MEMORY) {
                    if (++refused[s] == 100 && ++flatAfter == int(kSenders)) {
                        std::lock_guard<std::mutex> lock(heapLock);
                        heapAtFirst = heapInUse();
                    }
                } else {
                    ++other[s];
                }
            }
        });
    }
    for (std::thread& t : senders) t.join();
    heapAtLast = heapInUse();
    const size_t per = sizeof(_PlugInEvent) + kLength;
    uint32_t total = 0;
    for (uint32_t s = 0; s < kSenders; ++s) {
        EXPECT_EQ(other[s], 0) << "sender " << s;
        EXPECT_EQ(refused[s], kRefusalsEach) << "sender " << s;
        total += accepted[s];
    }
    // The event in the Write is still charged.
    EXPECT_LE((total + 1) * per, kLimit);
    // The core's own messages (the settings and memory documents, a few
    // hundred bytes each) may be queued meanwhile and count as well.
    EXPECT_GE((total + 4) * per, kLimit) << "refused before the bound";
    ASSERT_EQ(flatAfter.load(), int(kSenders));
    EXPECT_LT(heapAtLast, heapAtFirst + 256 * 1024) << "the heap grew while events were refused";
    // The sender's warning waits for the scheduler's tick; given to the log
    // here at once.
    vrv::flushDeferredWarnings();
    wxLog::FlushActive();
    EXPECT_EQ(log.count("event queue is full"), 1u);

    gate.open();
    ASSERT_TRUE(kit::waitUntil([&] { return taggedCount(receiver) == total + 1; }));
    // The last batch's charge is given back when the event handler thread
    // takes the queue again, a moment after the receiver has seen the last
    // event: until then a send may still be refused (and its copy freed).
    uint32_t nextSeq = 1;
    for (uint32_t s = 0; s < kSenders; ++s)
        EXPECT_TRUE(kit::waitUntil([&] { return sendTagged(kSenders, nextSeq++, kLength) == PE_OK; }));
    ASSERT_TRUE(kit::waitUntil([&] { return taggedCount(receiver) == total + 1 + kSenders; }));
    stopCore();
    for (uint32_t s = 0; s < kSenders; ++s)
        for (uint32_t q = 0; q < sent[s]; ++q) ASSERT_EQ(frees(q, s), 1) << s << "/" << q;
    for (uint32_t q = 0; q < nextSeq; ++q) EXPECT_EQ(frees(q, kSenders), 1) << q;
}

// A receiver whose Write never returns (until long after the core has gone):
// Stop returns, the log names the plugin, every other plugin gets Close and
// Unload, and the thread that was stuck touches nothing of the core when
// its call at last returns.
TEST_F(Flood, WriteThatNeverReturnsDoesNotHoldTheStop) {
    Gate gate;
    std::atomic<bool> returned{false};
    // The plugin that gets stuck is the middle one of the three in the
    // core's order, chosen once the core has listed them: set before the
    // first tagged event is sent.
    std::string stuck;
    const auto deliver = [&](const kit::Call& d) {
        if (d.tagged && d.plugin == stuck) {
            gate.pass();
            returned.store(true);
        }
        return false;
    };
    std::vector<kit::Plugin*> plugins;
    for (const char* name : {"a.so", "b.so", "c.so"}) {
        plugins.push_back(&addPlugin(name, 0x1000 + uint32_t(plugins.size())));
        plugins.back()->deliver = deliver;
    }
    startCore();
    ASSERT_EQ(core->plugins().size(), 3u);
    stuck = core->plugins()[1].fileName;
    const std::string after = core->plugins()[2].fileName;
    ASSERT_EQ(sendTagged(0, 0, 64), PE_OK);
    ASSERT_EQ(sendTagged(0, 1, 64), PE_OK);
    ASSERT_TRUE(kit::waitUntil([&] { return gate.someoneWaits(); }));
    {
        kit::LogCapture log;
        stopCore((ServiceCore::kDeliveryDrainMilliseconds + ServiceCore::kCallDrainMilliseconds) / 1000.0 +
                 20);
        EXPECT_EQ(log.count(stuck + " has not returned"), 1u) << "no warning names the stuck plugin";
    }
    for (const kit::Plugin* plugin : plugins) {
        EXPECT_EQ(plugin->calls("Close"), 1u) << plugin->name();
        EXPECT_EQ(plugin->calls("Unload"), 1u) << plugin->name();
        if (plugin->name() == after) {
            EXPECT_EQ(taggedCount(*plugin), 0u) << "delivered past the stuck plugin";
        }
    }
    core.reset();
    gate.open();
    EXPECT_TRUE(kit::waitUntil([&] { return returned.load(); }));
}

// One sender queues a backlog far larger than a slow receiver can take in
// the last pass's time; Stop delivers for that long, frees the rest
// undelivered and says how many; every copy is freed exactly once, and the
// events delivered are the oldest, in order.
TEST_F(Flood, BacklogAtStopIsBoundedAndFreed) {
    constexpr uint32_t kSeqs = 300000;
    FreeCounts frees(kSeqs, 1);
    kit::Plugin& receiver = addPlugin("receiver.so", 0x1000);
    // A slow receiver.
    receiver.deliver = [](const kit::Call&) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        return false;
    };
    startCore();
    for (uint32_t q = 0; q < kSeqs; ++q) ASSERT_EQ(sendTagged(0, q, 64), PE_OK);
    kit::LogCapture log;
    // 300 000 events at 100 us each would take 30 s.
    stopCore(ServiceCore::kLastPassMilliseconds / 1000.0 + 15);
    wxLog::FlushActive();
    const std::vector<kit::Call> got = receiver.deliveries();
    size_t delivered = 0;
    for (const kit::Call& d : got) {
        if (!d.tagged) continue;
        EXPECT_EQ(d.tag.seq, delivered) << "out of order";
        ++delivered;
    }
    ASSERT_LT(delivered, kSeqs);
    // One warning; besides the sender's events it may count the core's own
    // messages queued meanwhile.
    ASSERT_EQ(log.count(" queued events discarded at stop"), 1u) << log.dump();
    for (const kit::LogLine& line : log.lines()) {
        const std::string& m = line.text;
        const size_t at = m.find(" queued events discarded at stop");
        if (at == std::string::npos) continue;
        const size_t begin = m.find_last_not_of("0123456789", at - 1) + 1;
        const unsigned long discarded = std::stoul(m.substr(begin, at - begin));
        EXPECT_GE(discarded, kSeqs - delivered);
        EXPECT_LE(discarded, kSeqs - delivered + 4);
    }
    for (uint32_t q = 0; q < kSeqs; ++q) ASSERT_EQ(frees(q, 0), 1) << q;
}

// Receivers keep buffers and hand them to threads of their own that give
// them back at random moments: while the Write is still running, as it
// returns, or later. Each copy is freed exactly once, all before the stop.
TEST_F(Flood, ReleasesFromOtherThreadsDuringTheCall) {
    constexpr uint32_t kSeqs = 60000;
    constexpr unsigned kKeepers = 3;
    FreeCounts frees(kSeqs, 1);
    // 180 000 deliveries and 120 000 releases: counted by the plugins.
    journal.reset();
    struct Keeper {
        std::mutex lock;
        std::condition_variable cond;
        std::deque<const void*> handed;
        bool done = false;
        std::thread thread;
        std::atomic<uint32_t> tagged{0};  // tagged deliveries so far
    };
    std::vector<std::unique_ptr<Keeper>> keepers;
    for (unsigned k = 0; k < kKeepers; ++k) {
        kit::Plugin& plugin = addPlugin("keeper" + std::to_string(k) + ".so", 0x1000 + k);
        keepers.push_back(std::make_unique<Keeper>());
        Keeper& keeper = *keepers.back();
        keeper.thread = std::thread([&keeper, &plugin, k] {
            std::minstd_rand rng(k + 1);
            for (;;) {
                const void* data;
                {
                    std::unique_lock<std::mutex> lock(keeper.lock);
                    keeper.cond.wait(lock, [&] { return keeper.done || !keeper.handed.empty(); });
                    if (keeper.handed.empty()) return;
                    data = keeper.handed.front();
                    keeper.handed.pop_front();
                }
                for (unsigned spin = rng() % 2000; spin != 0; --spin)
                    std::atomic_signal_fence(std::memory_order_seq_cst);
                EXPECT_EQ(plugin.release(data), PE_OK);
            }
        });
        plugin.deliver = [&keeper, rng = std::minstd_rand(k + 100)](const kit::Call& d) mutable {
            if (!d.tagged) return false;
            ++keeper.tagged;
            if (rng() % 3 == 0) return false;
            {
                std::lock_guard<std::mutex> lock(keeper.lock);
                keeper.handed.push_back(d.data);
            }
            keeper.cond.notify_one();
            for (unsigned spin = rng() % 2000; spin != 0; --spin)
                std::atomic_signal_fence(std::memory_order_seq_cst);
            return true;
        };
    }
    startCore();
    for (uint32_t q = 0; q < kSeqs; ++q) ASSERT_EQ(sendTagged(0, q, 64), PE_OK);
    // A bound for a hang only: under ThreadSanitizer, with the keepers'
    // releases contending for the core's locks, this takes tens of seconds.
    ASSERT_TRUE(kit::waitUntil(
        [&] {
            for (const auto& keeper : keepers)
                if (keeper->tagged.load() != kSeqs) return false;
            return true;
        },
        120));
    for (auto& keeper : keepers) {
        {
            std::lock_guard<std::mutex> lock(keeper->lock);
            keeper->done = true;
        }
        keeper->cond.notify_one();
        keeper->thread.join();
    }
    // Every buffer given back: all freed before the stop.
    for (uint32_t q = 0; q < kSeqs; ++q) ASSERT_EQ(frees(q, 0), 1) << q;
    stopCore();
    for (uint32_t q = 0; q < kSeqs; ++q) ASSERT_EQ(frees(q, 0), 1) << q;
}

}  // namespace
