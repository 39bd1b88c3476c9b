#include "store/AllocatorPolicy.h"

#if __has_include(<malloc.h>)
#include <malloc.h>
#endif

namespace AllocatorPolicy {

void returnLargeBlocksWhenFreed()
{
#if defined(__GLIBC__)
    // Setting the threshold also stops it from moving.
    mallopt(M_MMAP_THRESHOLD, int(kOwnMappingFrom));
#endif
}

void releaseFreedPages()
{
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

} // namespace AllocatorPolicy
