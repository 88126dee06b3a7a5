// Running the offline engine once on one image file as a hidden child process: its command
// line, its progress turned into whole percentages, and every way it can fail turned into one
// sentence for the user, carried by LocalUpscaleError.
//
// What the offline engine is relied on for: the options passed here, the percentages and the
// few error words it prints on its standard error, its exit code, the output file it writes,
// and that it keeps an input's transparency.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "upscaler/error.h"
#include "upscaler/install.h"

namespace local_upscale {

struct UpscaleOptions {
  // Handed to the offline engine as it is; not checked against MODELS. A name holding a path
  // separator or a drive colon, or "." or "..", is refused, since the offline engine builds its
  // model files' paths from it.
  std::string model{DEFAULT_MODEL};
  // The factor; see normalize_scale().
  double scale = DEFAULT_SCALE;
  // The output format; see normalize_format().
  std::string fmt{DEFAULT_FORMAT};
  // Test-time augmentation: about eight times slower for a small gain in quality.
  bool tta = false;
  // Tile size in pixels, the lever on GPU memory; 0 or less lets the offline engine choose.
  std::int64_t tile = 0;
  // Called with each whole percentage the offline engine reports, on the calling thread, and
  // with 100 at the end of a successful run. std::invalid_argument and std::out_of_range thrown
  // by it are ignored; anything else ends the run (the child is killed) and reaches the caller.
  std::function<void(int)> on_progress;
};

// Runs one upscale of `src` into `dst` and answers `dst`. Blocks until the child has ended.
// Relative paths are read against the caller's working folder, not the offline engine's.
// Throws LocalUpscaleError for every expected failure: not installed, input missing (both checked
// before anything starts), the child not started, a failing exit, no output file, and a child
// that neither printed anything nor used the processor for `at.stall_limit`, which is then
// killed. `dst` is neither deleted
// before the run nor removed after a failure.
std::filesystem::path upscale(const std::filesystem::path& src, const std::filesystem::path& dst,
                              const UpscaleOptions& options = {},
                              const Installation& at = installed());

// The user's sentence for a failing run whose standard error ended with `detail`: the no-GPU
// sentence, else the out-of-memory sentence, else "Offline upscale failed: " and the detail.
std::string _friendly(std::string_view detail);

namespace detail {

// The arguments after the executable, in the offline engine's order.
std::vector<std::string> command_line(const Installation& at, const std::filesystem::path& src,
                                      const std::filesystem::path& dst,
                                      const UpscaleOptions& options);

// The whole part of the first "NN%" or "NN.NN%" in `line`: digits, optionally a point and more
// digits, right before a percent sign. Absent when there is none, or when the number does not
// fit an int.
struct Percent {
  bool found = false;
  std::optional<int> value;
};
Percent find_percent(std::string_view line);

// True for the lines in which the offline engine lists the GPUs and their capabilities when it
// starts: they contain "queueC=", "queueG=", "queueT=", "bugsbn1=", "bugbilz=", "bugcopc=",
// "bugihfa=", "fp16-p/s/a=", "int8-p/s/a=" or "subgroup=", or begin with "[", digits and a
// space. They are never shown to the user.
bool is_banner(std::string_view line);

// What upscale() makes of the offline engine's standard error, one line at a time: a line with a
// percentage goes to the progress function (when there is one) and nowhere else; empty lines and
// banner lines are dropped; every other line is kept, stripped of white space at both ends and
// as valid UTF-8, among the last TAIL_LINES such lines, from which the failure sentences are
// made.
class ErrorLines {
 public:
  static constexpr std::size_t TAIL_LINES = 8;

  // `on_progress` (which may be empty) must outlive this object.
  explicit ErrorLines(const std::function<void(int)>& on_progress) : on_progress_(on_progress) {}

  // One line as the child-process seam handed it out. std::invalid_argument and
  // std::out_of_range thrown by the progress function are ignored; anything else passes on.
  void take(std::string_view line);

  // The kept lines, oldest first, and the same joined with " / ".
  const std::deque<std::string>& tail() const { return tail_; }
  std::string joined() const;

 private:
  const std::function<void(int)>& on_progress_;
  std::deque<std::string> tail_;
};

}  // namespace detail

}  // namespace local_upscale
