// SPDX-License-Identifier: MIT
// CPU per event at a paced rate, and at rest: each subject (the service, the
// floor, the peer) runs in a child process of its own (a fresh run of this
// binary), so the CPU time of the
// whole process is that subject's: its delivery, its receivers and the one
// paced sender, which sleeps between events as a real source does.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "floor_queue.h"
#include "isolated.h"
#include "rig.h"
#include "workload.h"
#include "zmq_fanout.h"

namespace bench {
namespace {

constexpr int kPacedReceivers = 4;
constexpr uint32_t kPacedSize = 64;

// Seconds of paced sending in one measurement.
double pacedSeconds() { return smoke() ? 0.02 : 1.5; }

// One paced subject: send() queues one stamped 64 B event for the
// receivers, delivered() counts receiver calls, samples() the latencies.
struct Subject {
    virtual ~Subject() = default;
    virtual void send(const std::vector<char>& buffer, uint64_t stampNs) = 0;
    virtual uint64_t delivered() = 0;
    virtual std::vector<uint64_t> samples() = 0;
};

struct ServiceSubject final : Subject {
    explicit ServiceSubject(uint64_t capacity)
        : rig(receivers(kPacedReceivers, kPacedReceivers)),
          store(kPacedReceivers, std::vector<uint64_t>(capacity)) {
        for (int i = 0; i < kPacedReceivers; ++i) {
            rig.stats(i).samples = store[i].data();
            rig.stats(i).capacity = capacity;
        }
    }
    ~ServiceSubject() override {
        for (int i = 0; i < kPacedReceivers; ++i) rig.stats(i).samples = nullptr;
    }
    void send(const std::vector<char>& buffer, uint64_t stampNs) override {
        PlugInEventResult result{sizeof result, 1, 0};
        _PlugInEvent event =
            benchEvent(0x7000u, const_cast<char*>(buffer.data()), static_cast<uint32_t>(buffer.size()));
        stamp(event, stampNs);
        FlatPluginEvent(&event, &result);
    }
    uint64_t delivered() override {
        uint64_t sum = 0;
        for (int i = 0; i < kPacedReceivers; ++i) sum += rig.stats(i).writes.load();
        return sum;
    }
    std::vector<uint64_t> samples() override {
        std::vector<uint64_t> all;
        for (int i = 0; i < kPacedReceivers; ++i) {
            const uint64_t n = std::min<uint64_t>(rig.stats(i).sampled.load(), store[i].size());
            all.insert(all.end(), store[i].begin(), store[i].begin() + static_cast<std::ptrdiff_t>(n));
        }
        return all;
    }
    Rig rig;
    std::vector<std::vector<uint64_t>> store;
};

template <typename Queue>
struct FloorSubject final : Subject {
    explicit FloorSubject(uint64_t capacity) : queue(kPacedReceivers) {
        queue.sample(capacity * kPacedReceivers);
    }
    void send(const std::vector<char>& buffer, uint64_t stampNs) override {
        queue.push(buffer.data(), buffer.size(), stampNs);
    }
    uint64_t delivered() override { return queue.delivered(); }
    std::vector<uint64_t> samples() override { return queue.samples(); }
    Queue queue;
};

struct PeerSubject final : Subject {
    explicit PeerSubject(uint64_t capacity) : fanout(1, kPacedReceivers, kPacedReceivers) {
        fanout.sample(capacity);
    }
    void send(const std::vector<char>& buffer, uint64_t stampNs) override {
        fanout.send(0, buffer.data(), buffer.size(), stampNs);
    }
    uint64_t delivered() override { return fanout.delivered(); }
    std::vector<uint64_t> samples() override { return fanout.samples(); }
    ZmqFanout fanout;
};

enum class Kind { Service, Floor, MutexFloor, Peer };

// In the child: the subject is set up and left to settle, then the process's
// CPU time is taken around `rate` events/s for pacedSeconds(), up to the
// last delivery. Figures: CPU ns per event, p50 and p99 latency in us, the
// cores used (CPU time over wall time), events.
std::vector<double> pacedRun(Kind kind, uint64_t rate) {
    const uint64_t count =
        std::max<uint64_t>(static_cast<uint64_t>(static_cast<double>(rate) * pacedSeconds()), 8);
    std::unique_ptr<Subject> subject;
    switch (kind) {
        case Kind::Service:
            subject = std::make_unique<ServiceSubject>(count);
            break;
        case Kind::Floor:
            subject = std::make_unique<FloorSubject<BatchFloor>>(count);
            break;
        case Kind::MutexFloor:
            subject = std::make_unique<FloorSubject<MutexFloor>>(count);
            break;
        case Kind::Peer:
            subject = std::make_unique<PeerSubject>(count);
            break;
    }
    sleepUntil(nowNs() + (smoke() ? 20'000'000ull : 300'000'000ull));
    const uint64_t base = subject->delivered();
    std::vector<char> buffer(kPacedSize, 'x');
    const uint64_t cpu0 = processCpuNs();
    const uint64_t t0 = nowNs();
    for (uint64_t i = 0; i < count; ++i) {
        sleepUntil(t0 + i * 1'000'000'000ull / rate);
        subject->send(buffer, nowNs());
    }
    if (!waitUntil([&] { return subject->delivered() >= base + count * kPacedReceivers; })) return {};
    const uint64_t cpu = processCpuNs() - cpu0;
    const uint64_t wall = nowNs() - t0;
    std::vector<uint64_t> samples = subject->samples();
    return {static_cast<double>(cpu) / static_cast<double>(count), percentileUs(samples, 0.50),
            percentileUs(samples, 0.99), static_cast<double>(cpu) / static_cast<double>(wall),
            static_cast<double>(count)};
}

std::vector<double> pacedService(long rate) { return pacedRun(Kind::Service, static_cast<uint64_t>(rate)); }
std::vector<double> pacedFloor(long rate) { return pacedRun(Kind::Floor, static_cast<uint64_t>(rate)); }
std::vector<double> pacedMutexFloor(long rate) {
    return pacedRun(Kind::MutexFloor, static_cast<uint64_t>(rate));
}
std::vector<double> pacedPeer(long rate) { return pacedRun(Kind::Peer, static_cast<uint64_t>(rate)); }
const bool g_pacedRegistered =
    registerChild("paced-service", pacedService) && registerChild("paced-floor", pacedFloor) &&
    registerChild("paced-mutex-floor", pacedMutexFloor) && registerChild("paced-peer", pacedPeer);

void runPaced(benchmark::State& state, const char* child) {
    const uint64_t rate = static_cast<uint64_t>(state.range(0));
    for (auto _ : state) {
        const auto figures = inChild(child, static_cast<long>(rate));
        if (!figures || figures->size() != 5) {
            state.SkipWithError("the measuring child failed");
            return;
        }
        const std::vector<double>& f = *figures;
        state.SetIterationTime(f[4] / static_cast<double>(rate));
        state.counters["cpu_ns_per_event"] = f[0];
        state.counters["p50_us"] = f[1];
        state.counters["p99_us"] = f[2];
        state.counters["cores"] = f[3];
        state.counters["events"] = f[4];
    }
}

void pacedArgs(benchmark::internal::Benchmark* b) {
    b->ArgName("rate")->Arg(2000)->Arg(20000)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
}

void BM_Service_PacedCpu(benchmark::State& state) { runPaced(state, "paced-service"); }
BENCHMARK(BM_Service_PacedCpu)->Apply(pacedArgs);
void BM_Floor_PacedCpu(benchmark::State& state) { runPaced(state, "paced-floor"); }
BENCHMARK(BM_Floor_PacedCpu)->Apply(pacedArgs);
void BM_MutexFloor_PacedCpu(benchmark::State& state) { runPaced(state, "paced-mutex-floor"); }
BENCHMARK(BM_MutexFloor_PacedCpu)->Apply(pacedArgs);
void BM_Peer_PacedCpu(benchmark::State& state) { runPaced(state, "paced-peer"); }
BENCHMARK(BM_Peer_PacedCpu)->Apply(pacedArgs);

// The plugins of a service at rest. Bench plugins: four receivers, a
// responder and a keeper, none of which sends anything. Example plugins:
// the ones built with the service, the video source at its lowest rate (one
// event per second) and the requester waiting an hour before its request.
std::vector<PluginSetup> restingPlugins(bool examples) {
    if (!examples) {
        std::vector<PluginSetup> setups = receivers(4, 4);
        setups.push_back({"resp", 0x2000u, true});
        setups.push_back({"keep", 0x2101u, true});
        return setups;
    }
    std::vector<PluginSetup> setups;
#ifdef VRV_BENCH_EXAMPLES_DIR
    for (const char* name : {"event_logger", "video_source", "requester", "responder"})
        setups.push_back({"example", 0, true, std::string(VRV_BENCH_EXAMPLES_DIR) + "/" + name + ".so"});
#endif
    return setups;
}

// In a child: after a second of settling, the process's CPU time over a few
// seconds of rest. Figures: ms of CPU per second, seconds measured.
std::vector<double> measureRest() {
    sleepUntil(nowNs() + (smoke() ? 50'000'000ull : 1'000'000'000ull));
    const uint64_t cpu0 = processCpuNs();
    const uint64_t t0 = nowNs();
    sleepUntil(t0 + (smoke() ? 100'000'000ull : 3'000'000'000ull));
    const uint64_t cpu = processCpuNs() - cpu0;
    const uint64_t wall = nowNs() - t0;
    return {static_cast<double>(cpu) / 1e6 / (static_cast<double>(wall) / 1e9),
            static_cast<double>(wall) / 1e9};
}

// Runs the child `name` that measures rest, as one iteration of `state`.
void reportRest(benchmark::State& state, const char* name, long arg) {
    for (auto _ : state) {
        const auto figures = inChild(name, arg);
        if (!figures || figures->size() != 2) {
            state.SkipWithError("the measuring child failed");
            return;
        }
        state.SetIterationTime((*figures)[1]);
        state.counters["cpu_ms_per_s"] = (*figures)[0];
    }
}

// In the child: the service with the plugins, at rest.
std::vector<double> restingRun(long withExamples) {
    const bool examples = withExamples != 0;
    setenv("VRV_VIDEO_SOURCE_RATE", "1", 1);
    setenv("VRV_VIDEO_SOURCE_REPORT", "3600", 1);
    setenv("VRV_REQUESTER_DELAY_MS", "3600000", 1);
    Rig rig(restingPlugins(examples));
    return measureRest();
}

const bool g_restingRegistered = registerChild("resting", restingRun);

void BM_Service_Idle(benchmark::State& state) {
    const bool examples = state.range(0) != 0;
    if (examples && restingPlugins(true).empty()) {
        state.SkipWithError("the example plugins were not built");
        return;
    }
    reportRest(state, "resting", examples ? 1 : 0);
}
BENCHMARK(BM_Service_Idle)
    ->ArgName("examples")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The floor of rest: a process whose one thread wakes every 100 ms from a
// timed condition-variable wait and does nothing else, as the service's
// scheduler must (its tick). Measured as the service at rest is.
std::vector<double> tickRun(long) {
    std::mutex lock;
    std::condition_variable wake;
    bool stop = false;
    std::thread ticker([&] {
        std::unique_lock<std::mutex> hold(lock);
        while (!stop) wake.wait_for(hold, std::chrono::milliseconds(100));
    });
    const std::vector<double> figures = measureRest();
    {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
    }
    wake.notify_all();
    ticker.join();
    return figures;
}

const bool g_tickRegistered = registerChild("tick", tickRun);

void BM_Floor_Idle(benchmark::State& state) { reportRest(state, "tick", 0); }
BENCHMARK(BM_Floor_Idle)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bench
