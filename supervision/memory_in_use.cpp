#include "memory_in_use.h"

#include <malloc.h>

#include <cstddef>
#include <limits>

namespace {

// mallinfo's fields are int and wrap once the heap passes 2 GiB, which a
// 64-bit host can reach; mallinfo2 has size_t fields. The armhf C library has
// both, and there the two agree.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
#define VRV_HAVE_MALLINFO2 1
#endif

uint64_t heapBytes() {
#ifdef VRV_HAVE_MALLINFO2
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
