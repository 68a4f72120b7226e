/* SPDX-License-Identifier: MIT */
// A measurement in a process of its own: the benchmark binary runs itself
// again (fork and exec of /proc/self/exe) for one named measurement, so the
// child starts with a fresh heap and only the threads that the measurement
// starts, and the CPU time of the whole child process (every thread, user and
// system) belongs to the subject alone.
#pragma once

#include <optional>
#include <vector>

namespace bench {

using ChildMeasure = std::vector<double> (*)(long arg);

// Makes `measure` available under `name` to inChild(); at static
// initialisation. Returns true.
bool registerChild(const char* name, ChildMeasure measure);

// Runs the measurement `name` with `arg` in a child process, its standard
// output and error sent to /dev/null, and returns the figures it produced;
// none when the child failed or died.
std::optional<std::vector<double>> inChild(const char* name, long arg);

// In main, first: when this process is such a child, runs its measurement and
// returns the exit status; otherwise -1.
int runChildIfAsked(int argc, char** argv);

}  // namespace bench
