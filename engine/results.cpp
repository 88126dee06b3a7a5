// Opening results: the results folder in a folder window, and one result file with the
// application associated with its type, through the shell seam.
//
// open_path opens nothing outside the results folder. The test runs on final paths, so a link
// inside the folder that leads out of it is refused and a link elsewhere that leads into it is
// accepted; a path without a final form (one the system cannot resolve) is refused, since its
// text says nothing of where it leads. It compares by the platform's own rule for file names, so that two names that
// this file system keeps apart are never taken for one. The shell receives the final path, the
// one that was tested, never the text the panel sent.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "engine/api.h"
#include "engine/dispatch.h"
#include "engine/errors.h"
#include "engine/params.h"
#include "platform/paths.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;
namespace paths = vl_platform::paths;

Value opened(const std::string& failure) {
  if (!failure.empty()) return refusal(failure);
  Value r;
  r["ok"] = true;
  return r;
}

}  // namespace

Value Api::open_results() {
  try {
    return opened(_seams.shell_open(_files.result_dir));
  } catch (const std::exception& e) {
    return refusal(e.what());
  }
}

Value Api::open_path(const Value& path) {
  try {
    const std::string text = as_text(path);
    // The system reads a path only up to its first NUL, so a path holding one names one file
    // and opens another ("ok.png", a NUL and ".txt" would open ok.png).
    if (text.find('\0') != std::string::npos) return refusal("Not a Vellora result file.");
    // The empty text resolves to the working folder, which the test below refuses.
    const std::optional<fs::path> target = paths::final_path(vl_text::path_from_utf8(text));
    const std::optional<fs::path> folder = paths::final_path(_files.result_dir);
    std::error_code ec;
    if (!target || !folder || !paths::is_strictly_inside(*folder, *target) ||
        !fs::is_regular_file(*target, ec)) {
      return refusal("Not a Vellora result file.");
    }
    return opened(_seams.shell_open(*target));
  } catch (const std::exception& e) {
    return refusal(e.what());
  }
}

void register_results_methods(MethodTable& table) {
  table.add({"open_results", Access::open, {}, [](Api& api, Args&) { return api.open_results(); }});
  table.add({"open_path", Access::signed_in, {with_default("path", "")},
             [](Api& api, Args& a) { return api.open_path(a[0]); }});
}

}  // namespace vl_cep_engine
