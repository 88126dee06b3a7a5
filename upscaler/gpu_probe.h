// The GPU probe: whether the offline engine really runs on this machine's GPU, found by having
// it upscale a tiny image once. Finding out starts a child and can take up to PROBE_LIMIT, and
// the answer does not change while the program runs, so it is kept for the life of the process.
#pragma once

#include <atomic>
#include <filesystem>

#include "upscaler/install.h"

namespace local_upscale {

// True when the installed offline engine upscaled the tiny image: exit code 0 and an output
// file. False, kept for good, when it is not installed, could not be started, failed, wrote
// nothing or ran past PROBE_LIMIT (then it is killed). Throws, keeping nothing, only when no
// temporary folder can be made for the probe.
bool vulkan_ok();

// Writes to `path` a valid n x n mid-grey PNG (truecolour, no alpha), its image data in one zlib
// stream at level 6. Replaces any file there; throws std::ios_base::failure when the file cannot
// be written.
void _tiny_png(const std::filesystem::path& path, int n = 16);

namespace detail {

// One probe with a cache of its own; vulkan_ok() uses one for the installation.
class VulkanProbe {
 public:
  explicit VulkanProbe(Installation at) : at_(std::move(at)) {}
  bool ok();

 private:
  Installation at_;
  // -1 while unknown, then 0 or 1. Two first calls at the same time each run a probe of their
  // own and each store the answer; no lock is held across the run.
  std::atomic<int> answer_{-1};
};

}  // namespace detail

}  // namespace local_upscale
