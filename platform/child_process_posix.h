// The child-process seam on POSIX systems: what its tests may change.
#pragma once

namespace vl_platform::child_process::posix {

// How a forked child makes sure that no descriptor of the engine other than its three standard
// streams survives into the program it executes.
enum class DescriptorSweep {
  // close_range(2) marking every descriptor from 3 on close-on-exec (Linux 5.11 and later);
  // where the kernel refuses that, each descriptor listed in /proc/self/fd, and where that
  // cannot be read either, each number below the soft limit on open files.
  automatic,
  // As on a kernel that refuses close_range.
  without_close_range,
  // As on a kernel that refuses close_range, in a system without /proc.
  without_close_range_or_proc,
};

// For tests: the sweep of every child started from now on. The engine never calls it.
void set_descriptor_sweep(DescriptorSweep sweep);

}  // namespace vl_platform::child_process::posix
