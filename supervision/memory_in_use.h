/* SPDX-License-Identifier: MIT */
// Bytes the service has allocated on its heap: the C library's in-use
// ordinary chunks plus memory-mapped chunks.
#pragma once

#include <cstdint>

uint32_t memoryInUse();

// Whether the measure sees the service's allocations: it must grow by most of
// a test block of 4 MiB while that is allocated. It does not with another
// allocator preloaded (jemalloc, say), whose heap the C library's statistics
// never count. `before` and `after` get the two readings.
bool memoryMeasureSeesAllocations(uint32_t& before, uint32_t& after);
