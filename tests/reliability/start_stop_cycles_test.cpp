// SPDX-License-Identifier: MIT
// One core started and stopped a few hundred times in one process, with
// twenty plugins and events in flight at every stop: plugins send from Load,
// from threads of their own that run until Unload, from Close and from
// Unload; replies come from request Reads; receivers keep buffers and give
// some back late. Every cycle must end (a watchdog turns a hang into a
// failure), nothing refused may be delivered, and every copy the core made
// must be freed exactly once.
#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fault_hooks.h"
#include "plugin_sandbox.h"
#include "service_core.h"
#include "tagged_data.h"

namespace {

using kit::makeEvent;

constexpr unsigned kPlugins = 20;
constexpr unsigned kSenders = kPlugins + 1;  // the plugins, then the test thread
constexpr unsigned kTestSender = kPlugins;
constexpr uint32_t kSeqs = 1u << 17;
constexpr unsigned kChatterPerCycle = 150;

unsigned cycles() {
    const char* text = std::getenv("RELIABILITY_CYCLES");
    return text != nullptr ? unsigned(std::atoi(text)) : 200;
}

// What every sender did: the status of each of its tagged events, and how
// often each was delivered.
struct Ledger {
    std::vector<int8_t> status = std::vector<int8_t>(size_t(kSenders) * kSeqs, INT8_MIN);
    std::vector<std::atomic<uint16_t>> delivered =
        std::vector<std::atomic<uint16_t>>(size_t(kSenders) * kSeqs);
    std::vector<uint8_t> freed = std::vector<uint8_t>(size_t(kSenders) * kSeqs);
    std::vector<uint8_t> reply = std::vector<uint8_t>(size_t(kSenders) * kSeqs);
    std::atomic<uint32_t> next[kSenders] = {};
    std::atomic<uint64_t> late{0};         // sent from Close or Unload
    std::atomic<uint64_t> lateRefused{0};  // ... and refused with PE_STOPPING
    std::atomic<uint64_t> badStatus{0};

    // Sends one tagged event for `sender` through `send`, noting its status.
    template <typename Send>
    int32_t sendOne(unsigned sender, uint32_t sourceId, uint32_t cookie, Send send) {
        const uint32_t seq = next[sender].fetch_add(1);
        if (seq >= kSeqs) return PE_OK;  // the ledger is full: stop counting, never overflow
        alignas(8) uint8_t buffer[72];
        kit::fillTagged(buffer, sizeof buffer, sender, seq);
        const int32_t status = send(makeEvent(sourceId, PE_SELECT_2, 0x2, buffer, sizeof buffer, cookie));
        status_at(sender, seq) = int8_t(status);
        reply[size_t(sender) * kSeqs + seq] = cookie != 0;
        return status;
    }
    int8_t& status_at(unsigned sender, uint32_t seq) { return status[size_t(sender) * kSeqs + seq]; }
};

// What one plugin keeps between its calls.
struct Cycler {
    std::atomic<bool> stop{false};
    std::thread chatter;  // every fifth plugin's own sender, from Open to Unload
    std::mutex lock;
    std::vector<const void*> kept;  // under lock
};

// Plugin `index` of the cycles: takes everything; sends from Load, from a
// thread of its own (every fifth), its replies from request Reads, and from
// Close and Unload, where each send must be refused; keeps one buffer in
// four and gives every other kept one back at Close, leaving the rest for
// the core to free.
void makeCycler(kit::Plugin& plugin, Cycler& state, Ledger& ledger, unsigned index) {
    plugin.takeEverything();
    const auto send = [&plugin](const _PlugInEvent& event) { return plugin.send(event); };
    const auto sendOwn = [&plugin, &ledger, index, send] { ledger.sendOne(index, plugin.id, 0, send); };
    const auto sendLate = [&plugin, &ledger, index, send] {
        ++ledger.late;
        if (ledger.sendOne(index, plugin.id, 0, send) == PE_STOPPING) ++ledger.lateRefused;
    };
    plugin.load = [index, sendOwn](PlugInLoadOut& out) {
        out.watchdogServices = index * 7 % 5;  // a close order unlike the load order
        for (int i = 0; i < 2; ++i) sendOwn();
        return 0;
    };
    plugin.open = [&state, index, sendOwn] {
        if (index % 5 != 0) return 0;
        state.stop = false;
        state.chatter = std::thread([&state, sendOwn] {
            for (unsigned i = 0; i < kChatterPerCycle && !state.stop.load(); ++i) {
                sendOwn();
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
            while (!state.stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sendOwn();  // after Close, before Unload returns
        });
        return 0;
    };
    plugin.read = [&plugin, &ledger, index, send](const PlugInReadIn& in) {
        if (in.replyCookie == 0) return;
        for (int i = 0; i < 2; ++i) {
            const int32_t status = ledger.sendOne(index, plugin.id, in.replyCookie, send);
            if (status != PE_OK && status != PE_STOPPING) ++ledger.badStatus;
        }
    };
    plugin.deliver = [&state, &ledger, index](const kit::Call& d) {
        if (!d.tagged) return false;  // the core's own documents
        if (d.tag.sender >= kSenders || d.tag.seq >= kSeqs) return false;
        ++ledger.delivered[size_t(d.tag.sender) * kSeqs + d.tag.seq];
        if (d.tag.seq % 4 != index % 4) return false;
        std::lock_guard<std::mutex> hold(state.lock);
        state.kept.push_back(d.data);
        return true;
    };
    plugin.close = [&plugin, &state, &ledger, index, sendLate] {
        sendLate();
        // Give back some of what was kept while the core stops; the rest is
        // left for the core to free.
        std::vector<const void*> kept;
        {
            std::lock_guard<std::mutex> hold(state.lock);
            kept.swap(state.kept);
        }
        for (size_t i = 0; i < kept.size(); i += 2) plugin.release(kept[i]);
        _PlugInEvent request = makeEvent(0, PE_SELECT_2, 0x2, nullptr, 0, 0x600 + index);
        if (plugin.send(request) != PE_STOPPING) ++ledger.badStatus;
    };
    plugin.unload = [&state, sendLate] {
        sendLate();
        state.stop = true;
        if (state.chatter.joinable()) state.chatter.join();
    };
}

TEST(StartStopCycles, TwentyPluginsWithEventsInFlightLeakNothingAndNeverHang) {
    auto ledger = std::make_unique<Ledger>();
    tags_track(ledger->freed.data(), kSenders, kSeqs);
    kit::PluginSandbox sandbox;
    std::deque<Cycler> states(kPlugins);
    for (unsigned i = 0; i < kPlugins; ++i) {
        const std::string name = "cycler" + std::to_string(i) + ".so";
        makeCycler(sandbox.add(name, 0x1000 + i), states[i], *ledger, i);
    }

    ServiceCore core(sandbox.exePath());
    const unsigned total = cycles();
    size_t heapAfterWarmUp = 0;
    for (unsigned cycle = 0; cycle < total; ++cycle) {
        ASSERT_TRUE(core.Start());
        ASSERT_EQ(core.plugins().size(), kPlugins);
        auto send = [](const _PlugInEvent& event) { return kit::send(event); };
        for (int i = 0; i < 20; ++i) ASSERT_EQ(ledger->sendOne(kTestSender, 0x7001, 0, send), PE_OK);
        ASSERT_EQ(kit::send(makeEvent(0, PE_SELECT_2, 0x2, nullptr, 0, 0x500 + cycle % 7)), PE_OK);
        // Stop at once every other cycle; otherwise let some of it arrive.
        if (cycle % 2 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        kit::runWithin([&] { core.Stop(); }, 60, "Stop");
        ASSERT_TRUE(core.plugins().empty());
        if (cycle == 10) heapAfterWarmUp = mallinfo2().uordblks;
    }
    const size_t heapAtEnd = mallinfo2().uordblks;
    tags_track(nullptr, 0, 0);

    uint64_t taken = 0, refused = 0;
    for (unsigned sender = 0; sender < kSenders; ++sender) {
        const uint32_t sent = std::min(ledger->next[sender].load(), kSeqs);
        for (uint32_t seq = 0; seq < sent; ++seq) {
            const size_t at = size_t(sender) * kSeqs + seq;
            const int8_t status = ledger->status[at];
            ASSERT_TRUE(status == PE_OK || status == PE_STOPPING)
                << sender << "/" << seq << " status " << int(status);
            if (status == PE_OK) {
                ++taken;
                ASSERT_EQ(ledger->freed[at], 1)
                    << "taken " << sender << "/" << seq << " freed " << int(ledger->freed[at]);
            } else {
                ++refused;
                // A reply may have been copied before the stop opened its
                // gate; that copy is freed then. Nothing else is copied.
                ASSERT_EQ(ledger->freed[at], ledger->reply[at] ? ledger->freed[at] & 1 : 0)
                    << "refused " << sender << "/" << seq;
                ASSERT_EQ(ledger->delivered[at].load(), 0)
                    << "refused but delivered " << sender << "/" << seq;
            }
        }
    }
    EXPECT_EQ(ledger->badStatus.load(), 0u);
    EXPECT_EQ(ledger->late.load(), ledger->lateRefused.load())
        << "an event sent from Close or Unload was taken";
    EXPECT_EQ(tags_untracked(), 0u);
    // The core's own bookkeeping must not grow with the cycles (the
    // sanitizer runs check for leaks more closely).
    if (heapAfterWarmUp != 0) {
        EXPECT_LT(heapAtEnd, heapAfterWarmUp + (1u << 20));
    }
    std::printf("cycles %u, events taken %llu, refused while stopping %llu\n", total,
                (unsigned long long)taken, (unsigned long long)refused);
}

}  // namespace
