/* SPDX-License-Identifier: MIT */
// Watches the buffers the core allocates for event data. The test binaries
// link with --wrap=malloc and --wrap=free, which redirects the calls made by
// the code linked statically into them (the core among it) and leaves the
// plugins', the C++ runtime's and the frameworks' alone. While watching is
// on, every such allocation and every free is recorded in the active
// journal as an "Alloc" or "Free" call of the plugin "core", in order with
// the plugins' own calls, so a test can follow each buffer from its copy to
// its free. The core's copies of event data, which come from its pools, are
// recorded allocated as they are taken and freed as they are put.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "trampoline.h"

namespace kit {

// Starts and stops reporting; the destructor stops.
class AllocationWatch {
  public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch(const AllocationWatch&) = delete;
    AllocationWatch& operator=(const AllocationWatch&) = delete;

    // Makes the next `count` allocations (or copies of event data) of
    // exactly `size` bytes fail.
    static void failAllocations(size_t size, int count);
};

// Walks the calls in order and returns every fault found, one line each:
// a buffer freed twice or never, a call that received a buffer that was not
// (or no longer) allocated by the core. Empty when every buffer the core
// allocated was freed exactly once, after the last call that saw it.
std::vector<std::string> bufferFaults(const std::vector<Call>& calls);

}  // namespace kit
