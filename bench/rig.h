/* SPDX-License-Identifier: MIT */
// A running core with bench plugins loaded from a temporary plugin
// directory, and the record of what each plugin saw.
#pragma once

#include <benchmark/benchmark.h>
#include <vurevevuvo/plugin.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/bench_stats.h"

class ServiceCore;

namespace bench {

struct PluginSetup {
    std::string role;  // recv, resp, keep or idle
    uint32_t id;
    bool matches;
    // When set, this plugin file (kept under its own name) instead of a copy
    // of the bench plugin; it has no stats.
    std::string file = {};
};

// Receivers recv-<id>-<m>: the first `matching` of `count` take the bench class.
std::vector<PluginSetup> receivers(int count, int matching);

class Rig {
  public:
    explicit Rig(const std::vector<PluginSetup>& plugins);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The stats of the i-th plugin of the setup list (a bench plugin).
    BenchStats& stats(size_t i) { return *m_stats[i]; }
    bool hasStats(size_t i) const { return m_stats[i] != nullptr; }
    // Lets the idle Reads of the i-th plugin return (its block set to zero).
    void wakeIdle(size_t i);
    size_t size() const { return m_stats.size(); }
    const std::vector<PluginSetup>& setups() const { return m_setups; }

  private:
    std::string m_dir;
    std::string m_previousDir;  // the working directory before the core started
    std::vector<PluginSetup> m_setups;
    std::vector<BenchStats*> m_stats;
    std::vector<BenchWakeFn> m_wake;
    std::unique_ptr<ServiceCore> m_core;
};

// The one rig alive (one core object at a time); replaced when a benchmark
// needs other plugins.
Rig& rigFor(const std::vector<PluginSetup>& plugins);
void dropRig();

// An ordinary bench event with a send timestamp in its body.
_PlugInEvent benchEvent(uint32_t sourceId, void* data, uint32_t length);

uint64_t nowNs();

// The CPU time of the whole process (every thread, user and system), ns.
uint64_t processCpuNs();
// Minor page faults of the process so far.
uint64_t minorFaults();
// Sleeps until the monotonic clock reads `ns` (at once when it is past).
void sleepUntil(uint64_t ns);

// Sleeps in short steps until `done` is true or a minute has passed; false
// on timeout. The waiting thread takes no CPU from what it measures: each
// step is a sixty-fourth of the time waited so far (50 us to 2 ms), so a
// round ends at most that late.
template <typename Done>
bool waitUntil(Done done) {
    const uint64_t start = nowNs();
    const uint64_t limit = start + 60'000'000'000ull;
    while (!done()) {
        const uint64_t now = nowNs();
        if (now > limit) return false;
        sleepUntil(now + std::clamp<uint64_t>((now - start) / 64, 50'000, 2'000'000));
    }
    return true;
}

// Short runs for the smoke test (VRV_BENCH_SMOKE set).
bool smoke();
// n, or a small fraction of it in a smoke run.
uint64_t scaled(uint64_t n);

// Percentiles (0..1) of latency samples in ns; sorts the samples.
double percentileUs(std::vector<uint64_t>& samples, double p);
// Adds p50/p99/p99.9 counters from the samples, and writes them to
// $VRV_BENCH_LATENCY_DIR/<name>.txt when that is set (for the plot).
void reportLatency(benchmark::State& state, const std::string& name, std::vector<uint64_t>& samples);

}  // namespace bench
