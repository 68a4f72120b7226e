// SPDX-License-Identifier: MIT
// The benchmark binary: the service, the peer and the floor in one run. It
// exits with 1 when any benchmark reported an error, so that a run whose
// figures are missing fails.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <wx/init.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "isolated.h"
#include "rig.h"

namespace {

// The display that --benchmark_format asks for, counting the runs that
// reported an error.
class ErrorCountingReporter final : public benchmark::BenchmarkReporter {
  public:
    ErrorCountingReporter() : m_display(benchmark::CreateDefaultDisplayReporter()) {}
    bool ReportContext(const Context& context) override { return m_display->ReportContext(context); }
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs)
            if (run.error_occurred) ++m_errors;
        m_display->ReportRuns(runs);
    }
    void Finalize() override { m_display->Finalize(); }
    size_t errors() const { return m_errors; }

  private:
    std::unique_ptr<benchmark::BenchmarkReporter> m_display;
    size_t m_errors = 0;
};

// Benchmarks that fail on purpose, each the way a real one can, for the test
// that a run with errors fails: registered only when VRV_BENCH_FAIL_CHECKS is
// set, never in a normal run. "ok" is the same run without a failure.
std::vector<double> failingMeasure(long) { std::exit(3); }

void registerFailChecks() {
    if (std::getenv("VRV_BENCH_FAIL_CHECKS") == nullptr) return;
    bench::registerChild("fail-check", failingMeasure);
    benchmark::RegisterBenchmark("BM_FailCheck/ok", [](benchmark::State& state) {
        for (auto _ : state) benchmark::DoNotOptimize(state.iterations());
    });
    benchmark::RegisterBenchmark("BM_FailCheck/error", [](benchmark::State& state) {
        state.SkipWithError("failing on purpose");
        for (auto _ : state) {
        }
    });
    // As a measuring child that ends with a status other than 0 is seen.
    benchmark::RegisterBenchmark("BM_FailCheck/child", [](benchmark::State& state) {
        for (auto _ : state)
            if (!bench::inChild("fail-check", 0)) {
                state.SkipWithError("the measuring child failed");
                break;
            }
    });
    // As a peer that cannot start ends the run.
    benchmark::RegisterBenchmark("BM_FailCheck/abort", [](benchmark::State& state) {
        for (auto _ : state) {
            std::fprintf(stderr, "peer: cannot start\n");
            std::abort();
        }
    });
}

}  // namespace

int main(int argc, char** argv) {
    wxInitializer framework;
    if (!framework.IsOk()) return 1;
    // Paced senders and waiting harness threads sleep to the nanosecond, not
    // to the default 50 us of timer slack; the measuring children too.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    registerFailChecks();
    const int child = bench::runChildIfAsked(argc, argv);
    if (child >= 0) return child;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ErrorCountingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    bench::dropRig();
    benchmark::Shutdown();
    if (reporter.errors() != 0) {
        std::fprintf(stderr, "vrv_bench: %zu benchmark runs reported an error\n", reporter.errors());
        return 1;
    }
    return 0;
}
