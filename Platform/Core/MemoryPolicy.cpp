#include "Platform/Core/MemoryPolicy.h"

#include <malloc.h>

namespace platform {

namespace {

// The allocator's own starting limit; setting it at all keeps it from moving.
constexpr int kLargeBlockBytes = 128 * 1024;

}  // namespace

void keepLargeBlocksMapped()
{
#if defined(__GLIBC__)
    (void)mallopt(M_MMAP_THRESHOLD, kLargeBlockBytes);
#endif
}

}  // namespace platform
