// The child-process seam on POSIX systems: the one rule by which every child of the engine
// keeps no descriptor of it (also the desktop opener of the shell seam, which starts its child
// itself), and what the seam's tests may change.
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

// What a child's sweep needs to know, gathered in the engine before fork, since finding it out
// is not async-signal-safe.
struct SweepPlan {
  DescriptorSweep sweep = DescriptorSweep::automatic;
  int descriptor_limit = 1024;  // the soft limit on open files, for the last resort
};

// The plan for a child about to be forked now.
SweepPlan plan_descriptor_sweep();

// Marks every descriptor from 3 on close-on-exec, so that the program the forked child executes
// holds only its standard streams (a descriptor the child needs until exec, such as a status
// pipe that exec closes, stays open until then). Call in the forked child, after its standard
// streams are in place and just before exec; it makes only async-signal-safe calls.
void keep_only_standard_streams(const SweepPlan& plan);

}  // namespace vl_platform::child_process::posix
