// SPDX-License-Identifier: MIT
// The service: real bench plugins loaded by the real core, events sent
// through FlatPluginEvent as a plugin sends them.
#include <malloc.h>

#include <vector>

#include "rig.h"
#include "sender_pool.h"
#include "service_core.h"
#include "workload.h"

namespace bench {
namespace {

// Measures the core with real plugins: throughput, latency, requests, blocked Reads, reply
// exchanges, scaling and heap use. Each benchmark gets a rig from rigFor, which zeroes the plugin
// counters, sends through FlatPluginEvent and then polls those counters until the expected number
// of deliveries or Reads is reached. Expected totals therefore start from zero with the rig, or
// from a baseline read just before sending. Sample buffers belong to the benchmark and are only
// lent to the plugins through their stats.
uint64_t writesOf(Rig& rig, int matching) {
    uint64_t sum = 0;
    for (size_t i = 0; i < rig.size(); ++i)
        if (rig.setups()[i].matches && matching-- > 0) sum += rig.stats(i).writes.load();
    return sum;
}

// Sends `count` bench events of `size` bytes from the calling thread.
void sendEvents(uint32_t sourceId, std::vector<char>& buffer, uint64_t count) {
    // One result record serves the whole batch and is not looked at here; losses show up as a
    // delivery count that stays short.
    PlugInEventResult result{sizeof result, 1, 0};
    for (uint64_t i = 0; i < count; ++i) {
        _PlugInEvent event = benchEvent(sourceId, buffer.data(), static_cast<uint32_t>(buffer.size()));
        // Stamped right before the call, so a measured latency includes the time spent inside
        // FlatPluginEvent.
        stamp(event, nowNs());
        FlatPluginEvent(&event, &result);
    }
}

// All receivers match, so each event counts once per receiver. Sender t uses source id 0x7000 + t
// and its own buffer, which lets the pool threads send without sharing data.
void BM_Service_Throughput(benchmark::State& state) {
    const int receiverCount = static_cast<int>(state.range(1));
    Rig& rig = rigFor(receivers(receiverCount, receiverCount));
    runThroughput(
        state,
        [&](int t, std::vector<char>& buffer, uint64_t count) { sendEvents(0x7000u + t, buffer, count); },
        [&] { return writesOf(rig, receiverCount); });
}
// Three sizes, three receiver counts and four sender counts make 36 runs.
BENCHMARK(BM_Service_Throughput)->Apply(throughputArgs);

// Argument 0 paces the sender, 1 sends without a pause. The wait below compares the counters with
// a single round's total, which holds because latencyArgs fixes one iteration and rigFor has
// zeroed the counters.
void BM_Service_Latency(benchmark::State& state) {
    const bool saturated = state.range(0) != 0;
    Rig& rig = rigFor(receivers(kLatencyReceivers, kLatencyReceivers));
    const uint64_t count = scaled(kLatencyEvents);
    std::vector<std::vector<uint64_t>> samples(kLatencyReceivers, std::vector<uint64_t>(count));
    for (int i = 0; i < kLatencyReceivers; ++i) {
        // Each receiver gets a buffer of its own with room for every event of the round.
        rig.stats(i).samples = samples[i].data();
        rig.stats(i).capacity = count;
    }
    std::vector<char> buffer(kLatencySize, 'x');
    for (auto _ : state) {
        PlugInEventResult result{sizeof result, 1, 0};
        const uint64_t t0 = nowNs();
        for (uint64_t i = 0; i < count; ++i) {
            // Deadlines are counted from t0 and not from the previous event: at 20000 events per
            // second, event 3 is due at t0 + 150000 ns. A sender that falls behind skips the sleep
            // and catches up, so the average rate holds.
            if (!saturated) paceUntil(t0 + i * 1000000000ull / kModerateRate);
            _PlugInEvent event = benchEvent(0x7000u, buffer.data(), kLatencySize);
            stamp(event, nowNs());
            FlatPluginEvent(&event, &result);
        }
        waitUntil([&] { return writesOf(rig, kLatencyReceivers) >= count * kLatencyReceivers; });
        state.SetIterationTime(static_cast<double>(nowNs() - t0) / 1e9);
    }
    std::vector<uint64_t> all;
    for (int i = 0; i < kLatencyReceivers; ++i) {
        // The plugin must let go of the buffer before the vector that owns it is destroyed. Only
        // the part that was filled is merged, so unused zero entries do not pull the percentiles
        // down.
        rig.stats(i).samples = nullptr;
        all.insert(all.end(), samples[i].begin(),
                   samples[i].begin() + std::min(count, rig.stats(i).sampled.load()));
    }
    reportLatency(state, saturated ? "service_saturated" : "service_moderate", all);
}
BENCHMARK(BM_Service_Latency)->Apply(latencyArgs);

std::vector<PluginSetup> responders(int count) {
    std::vector<PluginSetup> setups;
    for (int i = 0; i < count; ++i) setups.push_back({"resp", 0x2000u + static_cast<uint32_t>(i), true});
    return setups;
}

constexpr uint64_t kRequestsAhead = PE_MAX_CALLS_PER_PLUGIN / 2;

void BM_Service_Request(benchmark::State& state) {
    const int plugins = static_cast<int>(state.range(0));
    Rig& rig = rigFor(responders(plugins));
    // Divides the work so that the total number of Reads stays level: 32000 requests for 1 plugin,
    // 8000 for 4 and 2000 for 16. The floor of 8 covers small smoke runs.
    const uint64_t count = std::max<uint64_t>(scaled(32000) / plugins, 8);
    std::vector<std::vector<uint64_t>> samples(plugins);
    // Grows over all iterations, because the plugins' reads counters are not zeroed between them.
    uint64_t sent = 0;
    double seconds = 0;
    auto reads = [&] {
        uint64_t sum = 0;
        for (int i = 0; i < plugins; ++i) sum += rig.stats(i).reads.load();
        return sum;
    };
    for (auto _ : state) {
        for (int i = 0; i < plugins; ++i) {
            // Sampling starts over in each iteration, so the percentiles reported at the end
            // describe the last one, while the rate covers them all.
            samples[i].assign(count, 0);
            rig.stats(i).samples = samples[i].data();
            rig.stats(i).capacity = count;
            rig.stats(i).sampled = 0;
        }
        PlugInEventResult result{sizeof result, 1, 0};
        const uint64_t t0 = nowNs();
        // Example for the wait: with 4 plugins, nothing sent in earlier iterations and i ten past
        // kRequestsAhead, the sender goes on once 40 Reads have started.
        for (uint64_t i = 0; i < count; ++i) {
            // A plugin refuses Reads while PE_MAX_CALLS_PER_PLUGIN of its
            // calls run (PE_PLUGIN_BUSY): the sender stays within half of
            // that many requests whose Reads have not all started.
            if (i >= kRequestsAhead &&
                !waitUntil([&] { return reads() >= (sent + i - kRequestsAhead) * plugins; })) {
                state.SkipWithError("Reads did not start");
                return;
            }
            _PlugInEvent request = benchEvent(0, nullptr, 0);
            // A request carries its send time as its data, where ordinary events carry it in the
            // body. The variable has to live until the call returns.
            uint64_t at = nowNs();
            request.data = &at;
            request.length = sizeof at;
            FlatPluginEvent(&request, &result);
            // Stops at once, since the Reads of a refused request would be waited for in vain
            // until the timeout.
            if (result.status != PE_OK) {
                state.SkipWithError("a request was refused");
                return;
            }
        }
        sent += count;
        if (!waitUntil([&] { return reads() >= sent * plugins; })) {
            state.SkipWithError("Reads did not start");
            return;
        }
        const double dt = static_cast<double>(nowNs() - t0) / 1e9;
        state.SetIterationTime(dt);
        seconds += dt;
    }
    std::vector<uint64_t> all;
    for (int i = 0; i < plugins; ++i) {
        rig.stats(i).samples = nullptr;
        all.insert(all.end(), samples[i].begin(),
                   samples[i].begin() + std::min(count, rig.stats(i).sampled.load()));
    }
    // Counts requests and not Reads; the size of 0 makes the byte rate zero.
    reportRate(state, sent, 0, seconds);
    reportLatency(state, "service_request_" + std::to_string(plugins), all);
}
BENCHMARK(BM_Service_Request)->Apply(requestArgs);

// Ordinary delivery (64 B to 4 receivers, 1 sender) while request Reads sit
// blocked in idle plugins, each with a cookie of its own, never replying. A
// plugin runs at most PE_MAX_CALLS_PER_PLUGIN calls at once, so the Reads
// are spread over as many idle plugins as the largest count needs, each
// request starting one Read in every one of them; every count runs with
// that same set of plugins, so that only the Reads differ.
constexpr uint64_t kMostIdleReads = 10000;

void BM_Service_IdleReads(benchmark::State& state) {
    // Zero is tested first because scaled() would turn it into 8 in a smoke run.
    const uint64_t wanted = state.range(3) == 0 ? 0 : scaled(static_cast<uint64_t>(state.range(3)));
    // Rounds up. Were the limit 32, 10000 Reads would need 313 plugins; 1000 wanted Reads would
    // then take 4 requests and give 1252 idle ones, so the count reached can exceed the count
    // asked for.
    const size_t holders = (scaled(kMostIdleReads) + PE_MAX_CALLS_PER_PLUGIN - 1) / PE_MAX_CALLS_PER_PLUGIN;
    const uint64_t requests = (wanted + holders - 1) / holders;
    const uint64_t idle = requests * holders;
    // The receivers come first: writesOf(rig, 4) then counts only them, although the idle plugins
    // match too, and idle plugin h sits at index 4 + h.
    std::vector<PluginSetup> setups = receivers(4, 4);
    for (size_t h = 0; h < holders; ++h) setups.push_back({"idle", 0x3000u + static_cast<uint32_t>(h), true});
    Rig& rig = rigFor(setups);
    // Takes a pointer to member, so one helper adds up either reads or replies over the idle
    // plugins.
    auto sum = [&](auto field) {
        uint64_t total = 0;
        for (size_t h = 0; h < holders; ++h) total += (rig.stats(4 + h).*field).load();
        return total;
    };
    auto wakeAll = [&] {
        for (size_t h = 0; h < holders; ++h) rig.wakeIdle(4 + h);
    };
    // Raised before the first request, so that no Read gets through before the measurement.
    for (size_t h = 0; h < holders; ++h) rig.stats(4 + h).block = 1;
    // Static, so that the cookies go on counting when the benchmark function is called again on a
    // reused rig.
    static uint32_t cookie = 0x100000;
    PlugInEventResult result{sizeof result, 1, 0};
    for (uint64_t i = 0; i < requests; ++i) {
        _PlugInEvent request = benchEvent(0, nullptr, 0);
        uint64_t at = nowNs();
        request.data = &at;
        request.length = sizeof at;
        request.replyCookie = ++cookie;
        FlatPluginEvent(&request, &result);
    }
    // Timing must not begin until every idle Read is in place. On failure the Reads that did start
    // are released before leaving.
    if (!waitUntil([&] { return sum(&BenchStats::reads) >= idle; })) {
        wakeAll();
        state.SkipWithError("the idle Reads did not start");
        return;
    }
    // Smaller rounds than the other throughput runs, the same for every count
    // of idle Reads: a delivery that slows down with them still ends its round.
    runThroughput(
        state,
        [&](int t, std::vector<char>& buffer, uint64_t count) { sendEvents(0x7000u + t, buffer, count); },
        [&] { return writesOf(rig, 4); }, scaled(20000));
    // Reads started less those ended, taken before wakeAll() so that it shows how many were held
    // during the rounds.
    state.counters["idle_reads"] = static_cast<double>(sum(&BenchStats::reads) - sum(&BenchStats::replies));
    wakeAll();
    // Waits for the last Read to end; a late one would otherwise add to counters that the next
    // rigFor call has just zeroed.
    if (!waitUntil([&] { return sum(&BenchStats::replies) >= idle; }))
        state.SkipWithError("the idle Reads did not end");
}
BENCHMARK(BM_Service_IdleReads)
    ->ArgNames({"senders", "receivers", "size", "idle"})
    ->Args({1, 4, 64, 0})
    ->Args({1, 4, 64, 1000})
    ->Args({1, 4, 64, 10000})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// A single request with a reply cookie sets off each round, and the round is over when the keeper
// has counted `count` more writes.
void BM_Service_PingPong(benchmark::State& state) {
    Rig& rig = rigFor({{"resp", 0x2100u, true}, {"keep", 0x2101u, true}});
    BenchStats& responder = rig.stats(0);
    BenchStats& keeper = rig.stats(1);
    const uint64_t count = scaled(50000);
    static uint32_t cookie = 0x5000;
    uint64_t rounds = 0;
    double seconds = 0;
    for (auto _ : state) {
        responder.pingpong = 1;
        // Read before the request goes out, as the keeper's counter carries on from earlier
        // iterations.
        const uint64_t before = keeper.writes.load();
        const uint32_t mine = ++cookie;
        PlugInEventResult result{sizeof result, 1, 0};
        _PlugInEvent request = benchEvent(0, nullptr, 0);
        uint64_t at = nowNs();
        request.data = &at;
        request.length = sizeof at;
        request.replyCookie = mine;
        const uint64_t t0 = nowNs();
        FlatPluginEvent(&request, &result);
        const bool arrived = waitUntil([&] { return keeper.writes.load() >= before + count; });
        // Taken before the cancel, which is not part of the measured time.
        const double dt = static_cast<double>(nowNs() - t0) / 1e9;
        // Cancels the request under the same cookie and clears the flag, also after a timeout, so
        // that the exchange is ended before the error return.
        _PlugInEvent cancel = benchEvent(0, nullptr, 0);
        cancel.flags = PE_CANCEL;
        cancel.replyCookie = mine;
        FlatPluginEvent(&cancel, &result);
        responder.pingpong = 0;
        if (!arrived) {
            state.SkipWithError("replies did not arrive");
            return;
        }
        state.SetIterationTime(dt);
        seconds += dt;
        rounds += count;
    }
    state.counters["pingpong_per_s"] = seconds > 0 ? static_cast<double>(rounds) / seconds : 0;
}
BENCHMARK(BM_Service_PingPong)->UseManualTime()->Unit(benchmark::kMillisecond);

// From 4 plugins up the number of matching receivers stays at 4, so differences between 4 and 64
// plugins come from those that do not match.
void BM_Service_Scaling(benchmark::State& state) {
    const int plugins = static_cast<int>(state.range(0));
    const int matching = scalingMatches(plugins);
    Rig& rig = rigFor(receivers(plugins, matching));
    runScaling(
        state, [](std::vector<char>& buffer, uint64_t count) { sendEvents(0x7000u, buffer, count); },
        [&] { return writesOf(rig, matching); });
}
BENCHMARK(BM_Service_Scaling)->Apply(scalingArgs);

// glibc reports blocks it maps separately in hblkhd and not in uordblks, so large allocations
// would be missed without the sum.
size_t heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Memory that each queued event costs beyond its record and its data: the
// event handler thread is held in a Write while events pile up.
void BM_Service_QueuedMemory(benchmark::State& state) {
    Rig& rig = rigFor(receivers(1, 1));
    BenchStats& receiver = rig.stats(0);
    const uint64_t count = scaled(200000);
    std::vector<char> buffer(64, 'x');
    // A single slot is enough: the sample serves only as a sign that the first event has reached
    // the Write.
    uint64_t first = 0;
    receiver.samples = &first;
    receiver.capacity = 1;
    for (auto _ : state) {
        receiver.block = 1;
        const uint64_t base = receiver.writes.load();
        // This event occupies the handler thread. It is sent before the first heap reading, so the
        // difference covers only the events queued behind it.
        sendEvents(0x7000u, buffer, 1);
        waitUntil([&] { return receiver.sampled.load() >= 1; });
        const size_t before = heapInUse();
        const uint64_t t0 = nowNs();
        sendEvents(0x7000u, buffer, count);
        const uint64_t t1 = nowNs();
        const size_t after = heapInUse();
        receiver.block = 0;
        // The extra one is the event that held the thread.
        waitUntil([&] { return receiver.writes.load() >= base + count + 1; });
        // Cleared so that the wait for the held Write works again in another iteration.
        receiver.sampled = 0;
        state.SetIterationTime(static_cast<double>(t1 - t0) / 1e9);
        // Converted before subtracting, since the unsigned difference would wrap if the heap had
        // shrunk.
        const double perEvent =
            (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(count);
        state.counters["bytes_per_event"] = perEvent;
        state.counters["beyond_record_and_data"] =
            perEvent - static_cast<double>(sizeof(_PlugInEvent) + buffer.size());
    }
    // The slot is a local variable, so the plugin must not keep its address.
    receiver.samples = nullptr;
}
BENCHMARK(BM_Service_QueuedMemory)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Heap in use after ten million events compared with after the first round.
void BM_Service_MemoryGrowth(benchmark::State& state) {
    Rig& rig = rigFor(receivers(4, 4));
    const uint64_t round = scaled(100000);
    // 100 rounds of 100000 make the ten million events; a smoke run sends 2 rounds of 1000.
    const uint64_t rounds = smoke() ? 2 : 100;
    std::vector<char> buffer(64, 'x');
    for (auto _ : state) {
        uint64_t sent = 0;
        size_t warm = 0;
        const uint64_t t0 = nowNs();
        for (uint64_t r = 0; r < rounds; ++r) {
            sendEvents(0x7000u, buffer, round);
            sent += round;
            // Draining after each round keeps queued events out of the heap readings.
            waitUntil([&] { return writesOf(rig, 4) >= sent * 4; });
            // The baseline follows the first round, so memory taken once on first use does not
            // count as growth.
            if (r == 0) warm = heapInUse();
        }
        state.SetIterationTime(static_cast<double>(nowNs() - t0) / 1e9);
        state.counters["events"] = static_cast<double>(sent);
        state.counters["growth_bytes"] = static_cast<double>(heapInUse()) - static_cast<double>(warm);
        // Rigs are reused; start the next benchmark from zero.
        for (int i = 0; i < 4; ++i) rig.stats(i).writes = 0;
    }
}
BENCHMARK(BM_Service_MemoryGrowth)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
