/* SPDX-License-Identifier: MIT */
// The shape of every run, shared by the service, the peer and the floor so
// that all three are measured the same way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <vector>

#include "rig.h"
#include "sender_pool.h"

namespace bench {

// Events sent in one round (one timed iteration): bounded by count and by
// the bytes a round may leave queued at worst.
inline uint64_t roundEvents(uint64_t size) {
    const uint64_t byBytes = (64ull << 20) / std::max<uint64_t>(size, 1);
    return scaled(std::clamp<uint64_t>(byBytes, 64, 200000));
}

// Steady moderate rate of the latency run, in events per second.
inline constexpr uint64_t kModerateRate = 20000;
inline constexpr uint64_t kLatencyEvents = 40000;
inline constexpr uint32_t kLatencySize = 64;
inline constexpr int kLatencyReceivers = 4;

// The pacing of the moderate rate: sleeps until the given time (the bench
// runs with a timer slack of 1 ns, so the sender wakes on time).
inline void paceUntil(uint64_t ns) { sleepUntil(ns); }

inline void stamp(_PlugInEvent& event, uint64_t ns) { std::memcpy(event.body, &ns, sizeof ns); }

// Sender threads P, receivers S, data size: the throughput grid.
inline void throughputArgs(benchmark::internal::Benchmark* b) {
    for (int64_t size : {64, 4096, 1 << 20})
        for (int64_t receivers : {1, 4, 16})
            for (int64_t senders : {1, 2, 4, 8}) b->Args({senders, receivers, size});
    b->UseManualTime()->Unit(benchmark::kMillisecond);
}

inline void latencyArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("saturated")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
}

inline void requestArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("plugins")->Arg(1)->Arg(4)->Arg(16)->UseManualTime()->Unit(benchmark::kMillisecond);
}

inline void scalingArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("plugins")->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Arg(32)->Arg(64);
    b->UseManualTime()->Unit(benchmark::kMillisecond);
}

// Rates from totals over every timed iteration.
inline void reportRate(benchmark::State& state, uint64_t events, uint64_t size, double seconds) {
    if (seconds <= 0) return;
    state.counters["events_per_s"] = static_cast<double>(events) / seconds;
    state.counters["bytes_per_s"] = static_cast<double>(events) * static_cast<double>(size) / seconds;
    state.counters["ns_per_event"] = seconds * 1e9 / static_cast<double>(std::max<uint64_t>(events, 1));
}

// One timed iteration: runs `round`, waits until `arrived()` and adds the
// time taken to `seconds`. False, with the benchmark marked as failed, when
// the deliveries never arrive.
template <typename Round, typename Arrived>
bool timeRound(benchmark::State& state, double& seconds, Round round, Arrived arrived) {
    const uint64_t t0 = nowNs();
    round();
    if (!waitUntil(arrived)) {
        state.SkipWithError("deliveries did not arrive");
        return false;
    }
    const double dt = static_cast<double>(nowNs() - t0) / 1e9;
    state.SetIterationTime(dt);
    seconds += dt;
    return true;
}

// The throughput rounds of every contender: each timed iteration, every
// sender thread sends its share with send(thread, buffer, count), and the
// round ends when delivered() has reached every event times every receiver.
// Minor page faults per event are counted from the second round on (steady
// state), or over the one round when there is only one. `perRound` events in
// a round, when not zero, instead of roundEvents().
template <typename Send, typename Delivered>
void runThroughput(benchmark::State& state, Send send, Delivered delivered, uint64_t perRound = 0) {
    const int senders = static_cast<int>(state.range(0));
    const uint64_t receivers = static_cast<uint64_t>(state.range(1));
    const uint64_t size = static_cast<uint64_t>(state.range(2));
    SenderPool pool(senders);
    const uint64_t perSender =
        std::max<uint64_t>((perRound != 0 ? perRound : roundEvents(size)) / senders, 1);
    std::vector<std::vector<char>> buffers(senders, std::vector<char>(size, 'x'));
    uint64_t sent = 0;
    double seconds = 0;
    uint64_t rounds = 0;
    uint64_t faultsFrom = minorFaults();
    uint64_t sentFrom = 0;
    for (auto _ : state) {
        if (rounds++ == 1) {
            faultsFrom = minorFaults();
            sentFrom = sent;
        }
        sent += perSender * senders;
        if (!timeRound(
                state, seconds, [&] { pool.run([&](int t) { send(t, buffers[t], perSender); }); },
                [&] { return delivered() >= sent * receivers; }))
            return;
    }
    reportRate(state, sent, size, seconds);
    if (sent > sentFrom)
        state.counters["minflt_per_event"] =
            static_cast<double>(minorFaults() - faultsFrom) / static_cast<double>(sent - sentFrom);
}

// Receivers in the list of a scaling run that match its events.
inline int scalingMatches(int receivers) { return std::min(receivers, 4); }

// The scaling rounds of every contender: one sender sends 64 B events with
// send(buffer, count) to a list of receivers of which scalingMatches()
// match, and the round ends when delivered() has reached every event times
// the matching receivers.
template <typename Send, typename Delivered>
void runScaling(benchmark::State& state, Send send, Delivered delivered) {
    const uint64_t matching = static_cast<uint64_t>(scalingMatches(static_cast<int>(state.range(0))));
    const uint64_t count = scaled(100000);
    std::vector<char> buffer(64, 'x');
    uint64_t sent = 0;
    double seconds = 0;
    for (auto _ : state) {
        sent += count;
        if (!timeRound(
                state, seconds, [&] { send(buffer, count); }, [&] { return delivered() >= sent * matching; }))
            return;
    }
    reportRate(state, sent, buffer.size(), seconds);
}

}  // namespace bench
