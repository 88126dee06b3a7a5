#include "engine/result_files.h"

#include <set>
#include <string_view>
#include <system_error>
#include <vector>

#include "engine/log.h"
#include "engine/value.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "text/ascii.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;

// The stamps reserved by this process, as "<folder>\n<prefix>-<stamp>" in lower case. Entries
// are never dropped: a stamp of a past second can come round again when the clock is set back
// (the hour repeated when summer time ends), and an entry is a few dozen bytes per run.
struct Reservations {
  vl_platform::Mutex lock;
  std::set<std::string> taken VL_GUARDED_BY(lock);
};

Reservations& reservations() {
  static Reservations r;
  return r;
}

bool starts_with(std::string_view text, std::string_view start) {
  return text.size() >= start.size() && text.compare(0, start.size(), start) == 0;
}

bool ends_with(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Whether the lower-case file name `name` is a file of a run stamped `stamp` whose names begin
// with `base` (prefix, "-" and stamp, lower case) or end with "-" + stamp + `trailing`. A name
// of "<base>-2-..." counts for `base` too; that only ever makes a stamp look taken, never free.
bool belongs(std::string_view name, std::string_view base, std::string_view stamp, std::string_view trailing) {
  if (starts_with(name, base) && (name.size() == base.size() || name[base.size()] == '-' || name[base.size()] == '.')) {
    return true;
  }
  if (trailing.empty()) return false;
  const std::string end = "-" + std::string(stamp) + std::string(trailing);
  return ends_with(name, end) && name.size() > end.size();
}

// The lower-case names of the files in `folder` that could belong to a run stamped `stamp` or
// one of its suffixed forms; none when the folder does not exist.
std::vector<std::string> candidate_names(const fs::path& folder, const std::string& prefix, const std::string& stamp,
                                         const std::string& trailing) {
  std::vector<std::string> names;
  std::error_code ec;
  const bool exists = fs::exists(folder, ec);
  if (!ec && !exists) return names;
  fs::directory_iterator it;
  if (!ec) it = fs::directory_iterator(folder, ec);
  if (ec) throw fs::filesystem_error("cannot look into the results folder", folder, ec);
  const std::string head = prefix + "-" + stamp;
  const std::string stamp_part = "-" + stamp;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = vl_text::ascii_lower(vl_text::utf8_of(it->path().filename()));
    const bool by_prefix = starts_with(name, head);
    const bool by_trailing = !trailing.empty() && ends_with(name, trailing) && name.find(stamp_part) != std::string::npos;
    if (by_prefix || by_trailing) names.push_back(std::move(name));
  }
  if (ec) throw fs::filesystem_error("cannot look into the results folder", folder, ec);
  return names;
}

}  // namespace

std::string result_stamp(std::time_t when) { return local_time_text(when, "%Y%m%d-%H%M%S"); }

RunKind offline_run_kind() { return {"offline-upscale", ""}; }
RunKind font_run_kind() { return {"font-generation", ".ttf"}; }
RunKind marked_capture_kind() { return {"marquee-capture", ""}; }
RunKind marked_run_kind(const std::string& mode) { return {"marquee-" + mode, ""}; }

std::string reserve_run_stamp(const fs::path& folder, const RunKind& kind, const std::string& stamp) {
  const std::string prefix = vl_text::ascii_lower(kind.prefix);
  const std::string trailing = vl_text::ascii_lower(kind.trailing);
  const std::string lower_stamp = vl_text::ascii_lower(stamp);
  const std::string folder_key = vl_text::utf8_of(fs::absolute(folder).lexically_normal()) + "\n";

  // The look at the folder and the reservation happen under one holding of the lock, so two
  // runs of one second never both find a stamp free.
  Reservations& r = reservations();
  vl_platform::MutexLock hold(r.lock);
  const std::vector<std::string> names = candidate_names(folder, prefix, lower_stamp, trailing);
  for (int n = 1;; ++n) {
    const std::string suffix = n == 1 ? std::string() : "-" + std::to_string(n);
    const std::string candidate = lower_stamp + suffix;
    const std::string base = prefix + "-" + candidate;
    if (r.taken.count(folder_key + base) != 0) continue;
    bool on_disk = false;
    for (const std::string& name : names) {
      if (belongs(name, base, candidate, trailing)) {
        on_disk = true;
        break;
      }
    }
    if (on_disk) continue;
    r.taken.insert(folder_key + base);
    return stamp + suffix;
  }
}

std::string reserve_run_stamp(const fs::path& folder, const RunKind& kind, std::time_t when) {
  return reserve_run_stamp(folder, kind, result_stamp(when));
}

}  // namespace vl_cep_engine
