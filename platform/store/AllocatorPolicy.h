#pragma once

// How the process's allocator treats the large blocks that hold the boxes' bytes and their
// line indexes. A box that is cleared frees hundreds of megabytes at once; left to itself,
// glibc's allocator raises its threshold for mapping blocks on their own after the first
// large free, so later blocks come from the heap, and a heap pinned by a few small blocks
// above them keeps all of that resident after it was freed.
namespace AllocatorPolicy {

// Blocks this large or larger are mapped on their own and go back to the system when freed.
// Small enough for the line index's blocks (64 KiB of row counts, 128 KiB of line starts)
// and every received chunk larger than a small read.
constexpr long kOwnMappingFrom = 64 * 1024;

// Fixes the threshold at kOwnMappingFrom for the rest of the run. Call once at start.
void returnLargeBlocksWhenFreed();

// Gives the free pages inside the heap back to the system: what many small blocks left.
// Costs a walk over the free blocks, about a millisecond once the large ones are mapped.
void releaseFreedPages();

} // namespace AllocatorPolicy
