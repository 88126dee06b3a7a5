#include "upscaler/run.h"

#include <charconv>
#include <deque>
#include <exception>
#include <system_error>

#include "platform/child_process.h"
#include "text/ascii.h"
#include "text/path_utf8.h"
#include "text/utf8.h"

namespace fs = std::filesystem;
namespace child_process = vl_platform::child_process;

namespace local_upscale {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Calls the progress function, if any, ignoring the two failures it may use to decline.
void report(const std::function<void(int)>& on_progress, int percent) {
  if (!on_progress) return;
  try {
    on_progress(percent);
  } catch (const std::invalid_argument&) {
  } catch (const std::out_of_range&) {
  }
}

// "5 minutes", "1 minute", "30 seconds": the stall limit as the user reads it.
std::string in_words(std::chrono::milliseconds limit) {
  auto count = limit.count();
  if (count >= 60000) {
    auto minutes = count / 60000;
    return std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  auto seconds = (count + 999) / 1000;
  return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace

namespace detail {

Percent find_percent(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_digit(line[i])) {
      ++i;
      continue;
    }
    // Every start inside one run of digits ends the same way, so the run is judged once.
    std::size_t start = i;
    std::size_t end = i;
    while (end < line.size() && is_digit(line[end])) ++end;
    std::size_t after = end;
    if (after + 1 < line.size() && line[after] == '.' && is_digit(line[after + 1])) {
      std::size_t frac = after + 1;
      while (frac < line.size() && is_digit(line[frac])) ++frac;
      if (frac < line.size() && line[frac] == '%') after = frac;
    }
    if (after < line.size() && line[after] == '%') {
      Percent p;
      p.found = true;
      int value = 0;
      auto [ptr, ec] = std::from_chars(line.data() + start, line.data() + end, value);
      if (ec == std::errc() && ptr == line.data() + end) p.value = value;
      return p;
    }
    i = end;
  }
  return {};
}

bool is_banner(std::string_view line) {
  for (std::string_view mark : {"queueC=", "queueG=", "queueT=", "bugsbn1=", "bugbilz=",
                                "bugcopc=", "bugihfa=", "fp16-p/s/a=", "int8-p/s/a=",
                                "subgroup="}) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  if (line.size() >= 3 && line[0] == '[' && is_digit(line[1])) {
    std::size_t i = 1;
    while (i < line.size() && is_digit(line[i])) ++i;
    return i < line.size() && line[i] == ' ';
  }
  return false;
}

void ErrorLines::take(std::string_view raw) {
  std::string_view line = vl_text::trim_ascii_blanks(raw);
  if (line.empty()) return;
  Percent percent = find_percent(line);
  if (percent.found) {
    if (percent.value) report(on_progress_, *percent.value);
    return;
  }
  if (is_banner(line)) return;
  // What the child printed travels in the user's sentence, which is always valid UTF-8.
  tail_.push_back(vl_text::to_valid_utf8(line));
  if (tail_.size() > TAIL_LINES) tail_.pop_front();
}

std::string ErrorLines::joined() const {
  std::string out;
  for (const auto& line : tail_) {
    if (!out.empty()) out += " / ";
    out += line;
  }
  return out;
}

std::vector<std::string> command_line(const Installation& at, const fs::path& src,
                                      const fs::path& dst, const UpscaleOptions& options) {
  std::vector<std::string> args = {
      "-i", vl_text::utf8_of(src),
      "-o", vl_text::utf8_of(dst),
      "-m", display_path(at.models_dir),
      "-n", options.model,
      "-s", std::to_string(normalize_scale(options.scale)),
      "-f", normalize_format(options.fmt)};
  if (options.tile > 0) {
    args.push_back("-t");
    args.push_back(std::to_string(options.tile));
  }
  if (options.tta) args.push_back("-x");
  return args;
}

}  // namespace detail

std::string _friendly(std::string_view detail) {
  std::string lower = vl_text::ascii_lower(detail);
  auto has = [&](std::string_view word) { return lower.find(word) != std::string::npos; };
  if (has("vkcreateinstance") || has("no vulkan device") || has("vkenumerate")) {
    return "No Vulkan GPU was found, so the offline upscaler cannot run. Update your graphics "
           "driver, or use one of the online upscalers instead.";
  }
  if (has("out of memory") || has("vkallocatememory") || has("failed to allocate")) {
    return "The GPU ran out of memory on this image. Lower the tile size (try 256, then 128) or "
           "use a smaller scale.";
  }
  return "Offline upscale failed: " + std::string(detail);
}

fs::path upscale(const fs::path& src, const fs::path& dst, const UpscaleOptions& options,
                 const Installation& at) {
  if (std::string reason = missing_reason(at); !reason.empty()) throw LocalUpscaleError(reason);
  std::error_code ec;
  if (!fs::is_regular_file(src, ec)) throw LocalUpscaleError("Input image not found: " + vl_text::utf8_of(src));
  // The offline engine builds its model files' paths from the name, so a name must not lead
  // out of the models folder. Any plain name is passed on, also one not in MODELS.
  if (options.model.find_first_of("/\\:") != std::string::npos || options.model == "." ||
      options.model == "..") {
    throw LocalUpscaleError("The offline model name is not valid: " + options.model +
                            ". Choose one of the offered models.");
  }

  // The child runs in the installation's folder, so a relative path would name a file there
  // rather than the caller's. It is made absolute against the caller's working folder first.
  fs::path src_full = fs::absolute(src, ec);
  if (ec) src_full = src;
  fs::path dst_full = fs::absolute(dst, ec);
  if (ec) dst_full = dst;

  child_process::Command command;
  command.program = at.exe;
  command.args = detail::command_line(at, src_full, dst_full, options);
  command.working_folder = at.upscaler_dir;
  command.read_stderr = true;
  command.silence_limit = at.stall_limit;

  std::optional<child_process::Child> child;
  try {
    child.emplace(command);
  } catch (const child_process::StartFailed& e) {
    std::throw_with_nested(
        LocalUpscaleError(std::string("Could not start the offline engine: ") + e.what()));
  }

  detail::ErrorLines lines(options.on_progress);
  while (auto raw = child->read_line()) lines.take(*raw);
  child_process::Exit exit = child->wait();

  if (exit.killed == child_process::Killed::silence_limit) {
    throw LocalUpscaleError("The offline engine stopped responding: it reported no progress and "
                            "did no work for " +
                            in_words(at.stall_limit) +
                            ", so it was stopped. Try a smaller tile size (256, then 128) or a "
                            "smaller scale, or upscale a selection instead of the whole document.");
  }
  if (exit.code != 0) {
    std::string detail = lines.tail().empty() ? "the engine stopped without a message, which usually "
                                                "means it could not allocate memory for an image this size"
                                              : lines.joined();
    throw LocalUpscaleError(_friendly(detail));
  }
  if (!fs::is_regular_file(dst_full, ec)) {
    throw LocalUpscaleError("The offline engine finished but wrote no file. " + lines.joined());
  }
  report(options.on_progress, 100);
  return dst;
}

}  // namespace local_upscale
