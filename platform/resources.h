// Resources of the process as a whole: how many descriptors it may hold open, and whether the
// memory that the C library's heaps hold free goes back to the system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vl_platform::resources {

// Raises this process's limit on open descriptors (files and sockets alike) as far as the
// system allows an unprivileged process: the soft limit up to the hard one. Answers the limit
// in force afterwards (the old one when it could not be raised), or 0 where the system sets no
// such limit or it is unbounded. Never throws.
std::uint64_t raise_descriptor_limit();

// From now on every block of at least `bytes` that the C library allocates takes pages of its
// own from the system, and they go back to the system when the block is freed; the free memory
// that the library keeps at the end of its heaps stays small too. Call once at start, before
// threads allocate. Never throws.
//
// Without it glibc raises its mapping threshold to the size of each large block freed (up to
// 32 MiB), so that later blocks of that size come from a heap, and the pages of a heap that
// serves one group of threads stay with the process when the blocks are freed: an engine that
// decoded a 30 MiB picture twice would keep 30 MiB for as long as it sits idle. The Windows
// heap already maps every block above about half a megabyte on its own and unmaps it when it
// is freed.
void return_large_blocks_when_freed(std::size_t bytes);

// From now on the C library serves all threads from at most `heaps` heaps. Call once at start,
// before threads allocate. Never throws.
//
// glibc gives each thread that meets a busy heap a heap of its own, up to eight per processor,
// and a heap's free pages below its last block in use stay with the process: a burst of
// request threads leaves tens of heaps behind, each holding what its thread freed. Threads that
// mostly wait on sockets lose nothing by sharing a few. Windows has one process heap.
void limit_heaps(int heaps);

// Gives the free pages inside the C library's heaps back to the system, wherever in a heap they
// lie. It walks every heap under its lock: call it once a burst of work is over, not per
// request. Never throws.
void return_free_memory();

}  // namespace vl_platform::resources
