// A measurement in a child process of its own: the child has only the threads
// that the measurement starts, so the CPU time of the whole child process
// (every thread, user and system) belongs to the subject alone.
#pragma once

#include <functional>
#include <optional>
#include <vector>

namespace bench {

// Forks, runs `measure` in the child with its standard output and error sent
// to /dev/null, and returns the figures it produced; none when the child
// failed or died. Only from a thread of a process that runs no other thread
// that matters to the child (the rig is dropped first).
std::optional<std::vector<double>> inChild(const std::function<std::vector<double>()>& measure);

}  // namespace bench
