// A running core with bench plugins loaded from a temporary plugin
// directory, and the record of what each plugin saw.
#pragma once

#include <benchmark/benchmark.h>
#include <vurevevuvo/plugin.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugins/bench_stats.h"

class ServiceCore;

namespace bench {

struct PluginSetup {
    std::string role;  // recv, resp or keep
    uint32_t id;
    bool matches;
};

// Receivers recv-<id>-<m>: the first `matching` of `count` take the bench class.
std::vector<PluginSetup> receivers(int count, int matching);

class Rig {
  public:
    explicit Rig(const std::vector<PluginSetup>& plugins);
    ~Rig();
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // The stats of the i-th plugin of the setup list.
    BenchStats& stats(size_t i) { return *m_stats[i]; }
    size_t size() const { return m_stats.size(); }
    const std::vector<PluginSetup>& setups() const { return m_setups; }

  private:
    std::string m_dir;
    std::string m_previousDir;  // the working directory before the core started
    std::vector<PluginSetup> m_setups;
    std::vector<BenchStats*> m_stats;
    std::unique_ptr<ServiceCore> m_core;
};

// The one rig alive (one core object at a time); replaced when a benchmark
// needs other plugins.
Rig& rigFor(const std::vector<PluginSetup>& plugins);
void dropRig();

// An ordinary bench event with a send timestamp in its body.
_PlugInEvent benchEvent(uint32_t sourceId, void* data, uint32_t length);

uint64_t nowNs();

// Spins (yielding) until `done` is true or a minute has passed; false on
// timeout.
template <typename Done>
bool waitUntil(Done done) {
    const uint64_t limit = nowNs() + 60'000'000'000ull;
    while (!done()) {
        if (nowNs() > limit) return false;
        sched_yield();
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
