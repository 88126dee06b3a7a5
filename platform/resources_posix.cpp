#include "platform/resources.h"

#include <sys/resource.h>

#include <climits>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace vl_platform::resources {

std::uint64_t raise_descriptor_limit() {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur != limit.rlim_max && limit.rlim_max != RLIM_INFINITY) {
    struct rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

void return_large_blocks_when_freed(std::size_t bytes) {
#if defined(__GLIBC__)
  // Setting the mapping threshold also ends glibc's raising of it and of the trim threshold,
  // which keeps its default of 128 KiB: a heap whose top grows free beyond that shrinks.
  const int threshold = bytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
  mallopt(M_MMAP_THRESHOLD, threshold);
#else
  (void)bytes;
#endif
}

void limit_heaps(int heaps) {
#if defined(__GLIBC__)
  mallopt(M_ARENA_MAX, heaps < 1 ? 1 : heaps);
#else
  (void)heaps;
#endif
}

void return_free_memory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace vl_platform::resources
