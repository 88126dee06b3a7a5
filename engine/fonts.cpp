// The fonts side of the Api: font_generate and the font job.

#include "engine/fonts.h"

namespace vl_cep_engine {

namespace {

bool kept_in_file_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

}  // namespace

std::string safe_font_file_name(const std::string& font_name) {
  std::string safe;
  safe.reserve(font_name.size());
  bool in_run = false;
  for (char c : font_name) {
    if (kept_in_file_name(c)) {
      safe += c;
      in_run = false;
    } else if (!in_run) {
      // Bytes of one character outside ASCII are part of the same run, so a character becomes
      // one "_" whatever its length in UTF-8.
      safe += '_';
      in_run = true;
    }
  }
  return safe.empty() ? "custom-font" : safe;
}

}  // namespace vl_cep_engine
