// SPDX-License-Identifier: MIT
// The peer, in the same rounds as the service: ZeroMQ in-process PUB/SUB.
#include <vector>

#include "sender_pool.h"
#include "workload.h"
#include "zmq_fanout.h"

namespace bench {
namespace {

// Drives a ZmqFanout through throughput, latency and scaling rounds. Each benchmark builds its
// fanout before the timed loop and stamps every event with nowNs() as it is sent. Throughput and
// scaling hand a send loop and the delivered() counter to a shared runner, while latency paces,
// waits and times its rounds itself.
void BM_Peer_Throughput(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(1));
    ZmqFanout fanout(static_cast<int>(state.range(0)), receivers, receivers);
    runThroughput(
        state,
        [&](int t, std::vector<char>& buffer, uint64_t count) {
            for (uint64_t i = 0; i < count; ++i) fanout.send(t, buffer.data(), buffer.size(), nowNs());
        },
        [&] { return fanout.delivered(); });
}
BENCHMARK(BM_Peer_Throughput)->Apply(throughputArgs);

void BM_Peer_Latency(benchmark::State& state) {
    const bool saturated = state.range(0) != 0;
    ZmqFanout fanout(1, kLatencyReceivers, kLatencyReceivers);
    const uint64_t count = scaled(kLatencyEvents);
    fanout.sample(count);
    std::vector<char> buffer(kLatencySize, 'x');
    for (auto _ : state) {
        const uint64_t t0 = nowNs();
        for (uint64_t i = 0; i < count; ++i) {
            // Due times count from t0, so one late send does not shift later ones: at 1000 events
            // a second, event 5 is due 5,000,000 ns after t0.
            if (!saturated) paceUntil(t0 + i * 1000000000ull / kModerateRate);
            fanout.send(0, buffer.data(), buffer.size(), nowNs());
        }
        // The target counts receiver calls, not events: 100 events to 4 receivers need 400.
        waitUntil([&] { return fanout.delivered() >= count * kLatencyReceivers; });
        state.SetIterationTime(static_cast<double>(nowNs() - t0) / 1e9);
    }
    std::vector<uint64_t> all = fanout.samples();
    reportLatency(state, saturated ? "peer_saturated" : "peer_moderate", all);
}
BENCHMARK(BM_Peer_Latency)->Apply(latencyArgs);

void BM_Peer_Scaling(benchmark::State& state) {
    const int receivers = static_cast<int>(state.range(0));
    // The third argument can differ from the receiver count here; the other benchmarks pass the
    // same number for both.
    ZmqFanout fanout(1, receivers, scalingMatches(receivers));
    runScaling(
        state,
        [&](std::vector<char>& buffer, uint64_t count) {
            for (uint64_t i = 0; i < count; ++i) fanout.send(0, buffer.data(), buffer.size(), nowNs());
        },
        [&] { return fanout.delivered(); });
}
BENCHMARK(BM_Peer_Scaling)->Apply(scalingArgs);

}  // namespace
}  // namespace bench
