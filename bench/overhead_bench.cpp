// SPDX-License-Identifier: MIT
// What the service's own bookkeeping adds to an event: the statistics'
// counting after each Write or IOCTL, the crash handler's mark around each
// call and the --verbose trace while it is off, each measured alone so that the report can set it against the
// cost of an event measured in the same run.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "call_mark.h"
#include "plugin_info.h"
#include "trace.h"
#include "wait.h"

namespace bench {
namespace {

// One call counted: what the delivery adds per Write or IOCTL.
void BM_Overhead_CallStats(benchmark::State& state) {
    PluginCallStats stats;
    int64_t start = vrv::coarseNanoseconds();
    for (auto _ : state) {
        const int64_t now = start + 100;
        stats.count(now - start);
        start = now;
        benchmark::DoNotOptimize(stats);
    }
}
BENCHMARK(BM_Overhead_CallStats);

// The clock read the statistics add per event (the last call's end).
void BM_Overhead_CoarseClock(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vrv::coarseNanoseconds());
}
BENCHMARK(BM_Overhead_CoarseClock);

// A trace statement of the event path while --verbose is off.
void BM_Overhead_TraceOff(benchmark::State& state) {
    vrv::setTracing(false);
    uint32_t id = 0x7000;
    for (auto _ : state) {
        VRV_TRACE("event from 0x%08x matched no plugin: not delivered", static_cast<unsigned>(id));
        benchmark::DoNotOptimize(++id);
    }
}
BENCHMARK(BM_Overhead_TraceOff);

// The mark a thread sets around each call into a plugin, for the crash
// handler: a thread-local load and store before the call, a store after.
void BM_Overhead_CallMark(benchmark::State& state) {
    int slot = 3;
    for (auto _ : state) {
        const vrv::guard::CallMark mark(vrv::guard::markOf(slot, PLUGIN_ENTRY_WRITE));
        benchmark::ClobberMemory();
        benchmark::DoNotOptimize(slot);
    }
}
BENCHMARK(BM_Overhead_CallMark);

}  // namespace
}  // namespace bench
