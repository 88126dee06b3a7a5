#include "upscaler/install.h"

#include <cmath>
#include <system_error>

#include "platform/paths.h"
#include "text/ascii.h"
#include "text/path_utf8.h"

namespace fs = std::filesystem;

namespace local_upscale {

fs::path _base_dir() {
  const fs::path program = vl_platform::paths::program_path();
  return vl_platform::paths::final_path(program)
      .value_or(program.lexically_normal())
      .parent_path();
}

// Defined in this order in one file, so each is set before the next reads it.
const fs::path BASE = _base_dir();
const fs::path UPSCALER_DIR = BASE / "upscaler";
const fs::path EXE = UPSCALER_DIR / EXE_NAME;
const fs::path MODELS_DIR = UPSCALER_DIR / "models";

Installation Installation::in(const fs::path& upscaler_dir) {
  Installation at;
  at.upscaler_dir = upscaler_dir;
  at.exe = upscaler_dir / EXE_NAME;
  at.models_dir = upscaler_dir / "models";
  return at;
}

const Installation& installed() {
  static const Installation at = [] {
    Installation i;
    i.upscaler_dir = UPSCALER_DIR;
    i.exe = EXE;
    i.models_dir = MODELS_DIR;
    return i;
  }();
  return at;
}

namespace {

bool has_model_file(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (vl_text::ascii_lower(vl_text::utf8_of(it->path().filename())).ends_with(".bin")) return true;
  }
  return false;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

bool is_available(const Installation& at) { return missing_reason(at).empty(); }

std::string missing_reason(const Installation& at) {
  if (!is_file(at.exe)) {
    return "The offline engine is not installed. Expected: " + display_path(at.exe);
  }
  if (!has_model_file(at.models_dir)) {
    return "The offline models are missing. Expected .bin files in: " +
           display_path(at.models_dir);
  }
  return "";
}

const Model& model_by_name(std::string_view name) {
  for (const Model& m : MODELS) {
    if (m.name == name) return m;
  }
  return MODELS[0];
}

int normalize_scale(double scale) {
  if (!std::isfinite(scale)) return DEFAULT_SCALE;
  double whole = std::trunc(scale);
  for (int s : SCALES) {
    if (whole == s) return s;
  }
  return DEFAULT_SCALE;
}

std::string normalize_format(std::string_view fmt) {
  const std::string lower = vl_text::ascii_lower(fmt);
  for (std::string_view f : FORMATS) {
    if (lower == f) return lower;
  }
  return std::string(DEFAULT_FORMAT);
}

std::string display_path(const fs::path& path) {
  fs::path shown = path;
  return vl_text::utf8_of(shown.make_preferred());
}

}  // namespace local_upscale
