// SPDX-License-Identifier: MIT
// The floor and the baseline, in the same rounds as the service: the least a
// queued fan-out must do per event, memcpy bandwidth, and one new thread per
// call for requests.
#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "floor_queue.h"
#include "sender_pool.h"
#include "workload.h"

namespace bench {
namespace {

// The floors' rounds: the batch floor is "the floor" of the reports, the
// mutex floor and the ring beside it.
template <typename Queue>
void floorThroughput(benchmark::State& state) {
    Queue queue(static_cast<int>(state.range(1)));
    runThroughput(
        state,
        [&](int, std::vector<char>& buffer, uint64_t count) {
            for (uint64_t i = 0; i < count; ++i) queue.push(buffer.data(), buffer.size(), nowNs());
        },
        [&] { return queue.delivered(); });
}
BENCHMARK(floorThroughput<BatchFloor>)->Name("BM_Floor_Throughput")->Apply(throughputArgs);
BENCHMARK(floorThroughput<MutexFloor>)->Name("BM_MutexFloor_Throughput")->Apply(throughputArgs);
BENCHMARK(floorThroughput<RingFloor>)->Name("BM_RingFloor_Throughput")->Apply(throughputArgs);

template <typename Queue>
void floorLatency(benchmark::State& state, const char* name) {
    const bool saturated = state.range(0) != 0;
    Queue queue(kLatencyReceivers);
    const uint64_t count = scaled(kLatencyEvents);
    queue.sample(count * kLatencyReceivers);
    std::vector<char> buffer(kLatencySize, 'x');
    for (auto _ : state) {
        const uint64_t t0 = nowNs();
        for (uint64_t i = 0; i < count; ++i) {
            if (!saturated) paceUntil(t0 + i * 1000000000ull / kModerateRate);
            queue.push(buffer.data(), buffer.size(), nowNs());
        }
        waitUntil([&] { return queue.delivered() >= count * kLatencyReceivers; });
        state.SetIterationTime(static_cast<double>(nowNs() - t0) / 1e9);
    }
    std::vector<uint64_t> all = queue.samples();
    reportLatency(state, std::string(name) + (saturated ? "_saturated" : "_moderate"), all);
}
void BM_Floor_Latency(benchmark::State& state) { floorLatency<BatchFloor>(state, "floor"); }
BENCHMARK(BM_Floor_Latency)->Apply(latencyArgs);
void BM_MutexFloor_Latency(benchmark::State& state) { floorLatency<MutexFloor>(state, "mutex_floor"); }
BENCHMARK(BM_MutexFloor_Latency)->Apply(latencyArgs);

// Bandwidth of the one copy the router makes of 1 MiB.
void BM_Floor_Memcpy(benchmark::State& state) {
    const size_t size = 1 << 20;
    std::vector<char> from(size, 'x');
    std::vector<char> to(size);
    for (auto _ : state) {
        std::memcpy(to.data(), from.data(), size);
        benchmark::DoNotOptimize(to.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}
BENCHMARK(BM_Floor_Memcpy)->UseRealTime();

// memcpy bandwidth measured as the service's 1 MiB rounds are: one sender
// thread of the pool copies each event's data from its reused buffer, into a
// reused destination (fresh 0: the bandwidth of memcpy alone) or into a fresh
// malloc'd one that it frees again (fresh 1: what the copy of each event
// costs when nothing is recycled).
void BM_Floor_Copy(benchmark::State& state) {
    const bool fresh = state.range(3) != 0;
    const size_t size = static_cast<size_t>(state.range(2));
    std::vector<char> reused(size);
    std::atomic<uint64_t> copied{0};
    runThroughput(
        state,
        [&](int, std::vector<char>& buffer, uint64_t count) {
            for (uint64_t i = 0; i < count; ++i) {
                char* to = fresh ? static_cast<char*>(std::malloc(size)) : reused.data();
                std::memcpy(to, buffer.data(), size);
                benchmark::DoNotOptimize(to);
                benchmark::ClobberMemory();
                if (fresh) std::free(to);
            }
            copied.fetch_add(count, std::memory_order_release);
        },
        [&] { return copied.load(std::memory_order_acquire); });
}
BENCHMARK(BM_Floor_Copy)
    ->ArgNames({"senders", "receivers", "size", "fresh"})
    ->Args({1, 1, 1 << 20, 0})
    ->Args({1, 1, 1 << 20, 1})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// ---- one new thread per call -------------------------------------------

struct Call {
    uint64_t* data;  // the call's own copy of the request data
    std::atomic<uint64_t>* started;
    std::vector<uint64_t>* samples;
    std::atomic<uint64_t>* sampled;
};

void* runCall(void* arg) {
    const uint64_t now = nowNs();
    auto* call = static_cast<Call*>(arg);
    const uint64_t i = call->sampled->fetch_add(1);
    if (i < call->samples->size()) (*call->samples)[i] = now - *call->data;
    call->started->fetch_add(1, std::memory_order_release);
    std::free(call->data);
    delete call;
    return nullptr;
}

void BM_Baseline_Request(benchmark::State& state) {
    const int plugins = static_cast<int>(state.range(0));
    const uint64_t count = std::max<uint64_t>(scaled(32000) / plugins, 8);
    std::atomic<uint64_t> started{0};
    std::vector<uint64_t> samples;
    std::atomic<uint64_t> sampled{0};
    uint64_t sent = 0;
    double seconds = 0;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (auto _ : state) {
        samples.assign(count * plugins, 0);
        sampled = 0;
        const uint64_t t0 = nowNs();
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t at = nowNs();
            for (int p = 0; p < plugins; ++p) {
                auto* copy = static_cast<uint64_t*>(std::malloc(sizeof at));
                *copy = at;
                auto* call = new Call{copy, &started, &samples, &sampled};
                pthread_t thread;
                while (pthread_create(&thread, &attr, runCall, call) != 0) sched_yield();
            }
        }
        sent += count;
        waitUntil([&] { return started.load() >= sent * plugins; });
        const double dt = static_cast<double>(nowNs() - t0) / 1e9;
        state.SetIterationTime(dt);
        seconds += dt;
    }
    pthread_attr_destroy(&attr);
    std::vector<uint64_t> all(samples.begin(), samples.begin() + std::min<uint64_t>(sampled, samples.size()));
    reportRate(state, sent, 0, seconds);
    reportLatency(state, "baseline_request_" + std::to_string(plugins), all);
}
BENCHMARK(BM_Baseline_Request)->Apply(requestArgs);

}  // namespace
}  // namespace bench
