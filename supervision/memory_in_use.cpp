// SPDX-License-Identifier: MIT
#include "memory_in_use.h"

#include <malloc.h>
#if defined(__has_include)
#if __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
#endif
#endif

#include <cstddef>
#include <cstdlib>
#include <limits>

namespace {

// mallinfo's fields are int and wrap once the heap passes 2 GiB, which a
// 64-bit host can reach; mallinfo2 has size_t fields. The armhf C library has
// both, and there the two agree.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#define VRV_HAVE_MALLINFO2 1
#endif

// Under a sanitizer the heap is the sanitizer's allocator, which the C
// library's statistics never see (they stay near zero); its own count is the
// same measure there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VRV_SANITIZER_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VRV_SANITIZER_HEAP 1
#endif
#endif

uint64_t heapBytes() {
#if defined(VRV_SANITIZER_HEAP)
    return static_cast<uint64_t>(__sanitizer_get_current_allocated_bytes());
#elif defined(VRV_HAVE_MALLINFO2)
    const struct mallinfo2 info = mallinfo2();
    return static_cast<uint64_t>(info.uordblks) + static_cast<uint64_t>(info.hblkhd);
#else
    const struct mallinfo info = mallinfo();
    return static_cast<uint64_t>(static_cast<unsigned>(info.uordblks)) +
           static_cast<uint64_t>(static_cast<unsigned>(info.hblkhd));
#endif
}

}  // namespace

uint32_t memoryInUse() {
    const uint64_t bytes = heapBytes();
    if constexpr (sizeof(std::size_t) > sizeof(uint32_t)) {
        // A wrapped sum would read as a small heap and end throttling while
        // the service is at its largest.
        constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
        return static_cast<uint32_t>(bytes > kMax ? kMax : bytes);
    }
    // On a 32-bit target the fields themselves are 32 bits: the sum is taken
    // in 32 bits, as the measure has always been.
    return static_cast<uint32_t>(bytes);
}

bool memoryMeasureSeesAllocations(uint32_t& before, uint32_t& after) {
    constexpr std::size_t kProbeBytes = 4u << 20;
    before = memoryInUse();
    // Stored through a volatile pointer, so that the block is really
    // allocated and freed.
    void* volatile block = std::malloc(kProbeBytes);
    after = memoryInUse();
    std::free(block);
    // No block, or a measure saturated at its largest value: nothing shows.
    if (block == nullptr || before == std::numeric_limits<uint32_t>::max()) return true;
    return after - before >= kProbeBytes / 2;
}
