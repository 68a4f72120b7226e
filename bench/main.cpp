// SPDX-License-Identifier: MIT
// The benchmark binary: the service, the peer and the floor in one run.
#include <benchmark/benchmark.h>
#include <sys/prctl.h>
#include <wx/init.h>

#include "isolated.h"
#include "rig.h"

int main(int argc, char** argv) {
    wxInitializer framework;
    if (!framework.IsOk()) return 1;
    // Paced senders and waiting harness threads sleep to the nanosecond, not
    // to the default 50 us of timer slack; the measuring children too.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    const int child = bench::runChildIfAsked(argc, argv);
    if (child >= 0) return child;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    bench::dropRig();
    benchmark::Shutdown();
    return 0;
}
