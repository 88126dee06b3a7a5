// The offline engine's standard error: the child-process seam's line splitter and what the
// offline upscale makes of each line (progress, banner lines, the tail of the failure sentence).
//
// The input is the stream (or, when its first byte is 0xFF, a list of runs of one byte each,
// so that lines past MAX_LINE_BYTES occur), cut into pieces as the input's last bytes say.
// Rules:
// - the lines do not depend on the pieces, and are the stream's lines by the rules: an end at
//   LF, CR LF or a lone CR, a last line without an end, each line cut at MAX_LINE_BYTES; no
//   line holds a CR or LF;
// - of the lines, stripped of blanks, each with a percentage reports the whole part of its first
//   one (when it fits an int) and nothing else, banner and empty lines are dropped, and the last
//   eight others are kept in order as valid UTF-8 (each bad byte as U+FFFD); a progress
//   function's std::invalid_argument and std::out_of_range are ignored;
// - the failure sentence made of the tail is one of the two fixed sentences when the tail names
//   their words in any letter case, else "Offline upscale failed: " and the tail; it is UTF-8.
#include <deque>
#include <stdexcept>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/child_process.h"
#include "upscaler/run.h"

namespace {

using vl_fuzz::printable;
using vl_platform::child_process::LineSplitter;

// The target's own references need no coverage of their own, and tracing their comparisons byte
// by byte through long lines would take most of the time of an input.
#define VL_REFERENCE __attribute__((no_sanitize("coverage")))
using vl_platform::child_process::MAX_LINE_BYTES;

VL_REFERENCE std::vector<std::string> lines_by_the_rules(std::string_view stream) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t end = stream.find_first_of("\r\n", at);
    if (end == std::string_view::npos) {
      lines.emplace_back(stream.substr(at, std::min(stream.size() - at, MAX_LINE_BYTES)));
      break;
    }
    lines.emplace_back(stream.substr(at, std::min(end - at, MAX_LINE_BYTES)));
    at = end + (stream[end] == '\r' && end + 1 < stream.size() && stream[end + 1] == '\n' ? 2 : 1);
  }
  return lines;
}

std::vector<std::string> split(std::string_view stream, const std::vector<std::size_t>& pieces) {
  LineSplitter splitter;
  std::vector<std::string> lines;
  std::size_t at = 0;
  for (std::size_t k = 0; at < stream.size(); ++k) {
    std::size_t n = pieces.empty() ? stream.size() : pieces[k % pieces.size()];
    // The seam hands over copies of what it read; each piece lives until it is used up.
    std::string piece(stream.substr(at, n));
    splitter.feed(piece);
    while (auto line = splitter.next()) lines.push_back(*line);
    at += n;
  }
  splitter.finish();
  while (auto line = splitter.next()) lines.push_back(*line);
  VL_FUZZ_CHECK(splitter.done(), "lines left after the end");
  return lines;
}

VL_REFERENCE bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
VL_REFERENCE bool is_digit(char c) { return c >= '0' && c <= '9'; }

VL_REFERENCE std::string_view stripped(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The pattern "(\d+(?:\.\d+)?)%" searched in the line: found, and the whole part when it fits
// an int.
struct Percent {
  bool found = false;
  std::optional<int> value;
};
VL_REFERENCE Percent percent_by_the_rules(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!is_digit(line[i])) continue;
    std::size_t end = i;
    while (end < line.size() && is_digit(line[end])) ++end;
    std::size_t after = end;
    if (after + 1 < line.size() && line[after] == '.' && is_digit(line[after + 1])) {
      std::size_t f = after + 1;
      while (f < line.size() && is_digit(line[f])) ++f;
      if (f < line.size() && line[f] == '%') after = f;
    }
    if (after < line.size() && line[after] == '%') {
      Percent p{true, std::nullopt};
      std::string_view digits = line.substr(i, end - i);
      while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
      if (digits.size() < 10 || (digits.size() == 10 && digits <= "2147483647")) {
        p.value = static_cast<int>(std::stoll(std::string(digits)));
      }
      return p;
    }
    i = end;  // a later start inside the same run of digits ends the same way
  }
  return {};
}

VL_REFERENCE bool banner_by_the_rules(std::string_view line) {
  for (std::string_view mark : {"queueC=", "queueG=", "queueT=", "bugsbn1=", "bugbilz=", "bugcopc=", "bugihfa=",
                                "fp16-p/s/a=", "int8-p/s/a=", "subgroup="}) {
    if (line.find(mark) != std::string_view::npos) return true;
  }
  if (line.size() < 2 || line[0] != '[' || !is_digit(line[1])) return false;
  std::size_t i = 1;
  while (i < line.size() && is_digit(line[i])) ++i;
  return i < line.size() && line[i] == ' ';
}

VL_REFERENCE std::string utf8_by_the_rules(std::string_view s) {
  std::string out;
  std::size_t kept = 0;  // the start of the well-formed stretch not yet copied
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = vl_fuzz::utf8_sequence_at(s, i);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(kept, i - kept));
    out += "\xEF\xBF\xBD";
    kept = ++i;
  }
  out.append(s.substr(kept));
  return out;
}

VL_REFERENCE std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::string stream;
  if (!input.empty() && static_cast<unsigned char>(input[0]) == 0xFF) {
    // Runs: two bytes of length (up to 65535 + a few), then the byte; just past one cut line.
    for (std::size_t i = 1; i + 3 <= input.size(); i += 3) {
      std::size_t n = (static_cast<unsigned char>(input[i]) << 8 | static_cast<unsigned char>(input[i + 1])) + 2;
      stream.append(n, input[i + 2]);
      if (stream.size() > MAX_LINE_BYTES + 1024) break;
    }
  } else {
    stream.assign(input);
  }
  // Piece lengths from the input's last bytes.
  std::vector<std::size_t> pieces;
  for (std::size_t k = 0; k < 6 && k < size; ++k) pieces.push_back(1 + (data[size - 1 - k] % 64) * (k + 1));

  const std::vector<std::string> expected = lines_by_the_rules(stream);
  const std::vector<std::string> lines = split(stream, pieces);
  VL_FUZZ_CHECK(lines == expected, "pieces changed the lines of " + printable(stream));
  VL_FUZZ_CHECK(split(stream, {}) == expected, "one piece changed the lines of " + printable(stream));
  if (stream.size() <= 8192) {
    VL_FUZZ_CHECK(split(stream, {1}) == expected, "pieces of one byte changed the lines of " + printable(stream));
  }
  for (const auto& l : lines) {
    VL_FUZZ_CHECK(l.size() <= MAX_LINE_BYTES && l.find_first_of("\r\n") == std::string::npos, printable(l));
  }

  std::vector<int> reported;
  const std::function<void(int)> on_progress = [&reported](int percent) {
    reported.push_back(percent);
    if (percent % 7 == 3) throw std::invalid_argument("declined");
    if (percent % 7 == 5) throw std::out_of_range("declined");
  };
  local_upscale::detail::ErrorLines errors(on_progress);
  std::vector<int> wanted;
  std::deque<std::string> tail;
  for (const auto& raw : lines) {
    errors.take(raw);
    std::string_view line = stripped(raw);
    if (line.empty()) continue;
    Percent p = percent_by_the_rules(line);
    if (p.found) {
      if (p.value) wanted.push_back(*p.value);
      continue;
    }
    if (banner_by_the_rules(line)) continue;
    tail.push_back(utf8_by_the_rules(line));
    if (tail.size() > 8) tail.pop_front();
  }
  VL_FUZZ_CHECK(reported == wanted, "progress of " + printable(stream));
  VL_FUZZ_CHECK(errors.tail() == tail, "tail of " + printable(stream));

  std::string joined;
  for (const auto& l : tail) joined += (joined.empty() ? "" : " / ") + l;
  VL_FUZZ_CHECK(errors.joined() == joined, printable(errors.joined()));
  const std::string sentence = local_upscale::_friendly(joined);
  const std::string low = lower(joined);
  auto has = [&](const char* w) { return low.find(w) != std::string::npos; };
  if (has("vkcreateinstance") || has("no vulkan device") || has("vkenumerate")) {
    VL_FUZZ_CHECK(vl_fuzz::starts_with(sentence, "No Vulkan GPU was found"), sentence);
  } else if (has("out of memory") || has("vkallocatememory") || has("failed to allocate")) {
    VL_FUZZ_CHECK(vl_fuzz::starts_with(sentence, "The GPU ran out of memory"), sentence);
  } else {
    VL_FUZZ_CHECK(sentence == "Offline upscale failed: " + joined, sentence);
  }
  VL_FUZZ_CHECK(utf8_by_the_rules(sentence) == sentence, printable(sentence));
  return 0;
}
