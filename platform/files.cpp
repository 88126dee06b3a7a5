// The parts of the files seam that are the same on every system: the names of the temporary
// files of replace_atomically, and their clean-up.

#include "platform/files.h"

#include <string>
#include <system_error>

#include "platform/process_info.h"
#include "text/path_utf8.h"

namespace vl_platform::files {
namespace {

// The decimal number that is all of `digits`; absent when it is empty, holds anything else, or
// exceeds what a process id can be.
std::optional<std::int64_t> whole_number(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

}  // namespace

std::optional<std::int64_t> temporary_file_owner(std::string_view file_name) {
  constexpr std::string_view kMark = ".tmp-";
  const std::size_t mark = file_name.rfind(kMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view rest = file_name.substr(mark + kMark.size());
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  if (!whole_number(rest.substr(dash + 1))) return std::nullopt;
  return whole_number(rest.substr(0, dash));
}

void remove_stale_temporaries(const std::filesystem::path& folder) {
  try {
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::error_code entry_ec;
      if (!it->is_regular_file(entry_ec)) continue;
      auto owner = temporary_file_owner(vl_text::utf8_of(it->path().filename()));
      if (!owner || process_info::is_alive(*owner)) continue;
      std::filesystem::remove(it->path(), entry_ec);
    }
  } catch (...) {
    // What cannot be removed now is tried again at the next start.
  }
}

}  // namespace vl_platform::files
