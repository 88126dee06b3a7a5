#include "platform/resources.h"

namespace vl_platform::resources {

// Windows sets no per-process limit on sockets and file handles that an unprivileged process
// could raise; they are bounded by memory only.
std::uint64_t raise_descriptor_limit() { return 0; }

// The Windows heap already gives large blocks pages of their own (see the header).
void return_large_blocks_when_freed(std::size_t) {}

// The process heap is one for all threads, and gives back the pages of large free blocks on
// its own.
void limit_heaps(int) {}
void return_free_memory() {}

}  // namespace vl_platform::resources
