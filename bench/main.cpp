// The benchmark binary: the service, the peer and the floor in one run.
#include <benchmark/benchmark.h>
#include <wx/init.h>

#include "isolated.h"
#include "rig.h"

int main(int argc, char** argv) {
    wxInitializer framework;
    if (!framework.IsOk()) return 1;
    const int child = bench::runChildIfAsked(argc, argv);
    if (child >= 0) return child;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    bench::dropRig();
    benchmark::Shutdown();
    return 0;
}
