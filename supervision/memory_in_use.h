/* SPDX-License-Identifier: MIT */
// Bytes the service has allocated on its heap: the C library's in-use
// ordinary chunks plus memory-mapped chunks.
#pragma once

#include <cstdint>

uint32_t memoryInUse();
