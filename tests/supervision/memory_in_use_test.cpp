// SPDX-License-Identifier: MIT
// The memory measure counts the service's own heap, memory-mapped chunks
// included.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "memory_in_use.h"

namespace {

TEST(MemoryInUse, FollowsAllocations) {
    // Small chunks come from the heap proper, large ones are mapped.
    for (std::size_t size : {std::size_t{64} << 10, std::size_t{32} << 20}) {
        SCOPED_TRACE(size);
        const uint32_t before = memoryInUse();
        void* block = std::malloc(size);
        ASSERT_NE(nullptr, block);
        std::memset(block, 1, size);
        const uint32_t during = memoryInUse();
        std::free(block);
        const uint32_t after = memoryInUse();
        EXPECT_GE(during, before + size);
        EXPECT_LE(after, during - size + (size / 16));
    }
}

}  // namespace
