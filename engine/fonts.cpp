// The fonts side of the Api: font_generate and the font job.

#include "engine/fonts.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "engine/api.h"
#include "engine/dispatch.h"
#include "engine/errors.h"
#include "engine/params.h"
#include "engine/result_files.h"
#include "illustrator/capture.h"
#include "platform/paths.h"
#include "text/ascii.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {

namespace fs = std::filesystem;

namespace {

bool kept_in_file_name(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
         c == '-';
}

// Whether `stem` is a name that Windows gives to a device whatever follows it after a dot.
bool is_windows_device_name(const std::string& stem) {
  const std::string name = vl_text::ascii_lower(stem);
  if (name == "con" || name == "prn" || name == "aux" || name == "nul") return true;
  return name.size() == 4 && (name.compare(0, 3, "com") == 0 || name.compare(0, 3, "lpt") == 0) &&
         name[3] >= '0' && name[3] <= '9';
}

// Creates or empties `file` and writes `bytes` into it; a file that cannot be written fails
// with the system's description.
void write_whole_file(const fs::path& file, const std::string& bytes) {
  errno = 0;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (out) out.close();
  if (!out) {
    const int error = errno != 0 ? errno : EIO;
    throw fs::filesystem_error("cannot write the font file", file, std::error_code(error, std::generic_category()));
  }
}

}  // namespace

std::string safe_font_file_name(const std::string& font_name, std::size_t max_length) {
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
  if (safe.empty()) safe = "custom-font";
  const std::size_t dot = safe.find('.');
  if (dot != std::string::npos && is_windows_device_name(safe.substr(0, dot))) {
    std::string marked;
    marked.reserve(safe.size() + 1);
    marked.append(safe, 0, dot).append(1, '_').append(safe, dot, std::string::npos);
    safe = std::move(marked);
  }
  // Cutting only shortens the end: the part before the first dot stays whole, or the dot goes
  // and with it any meaning of that part as a device.
  const std::size_t keep = std::max<std::size_t>(max_length, 1);
  if (safe.size() > keep) safe.resize(keep);
  return safe;
}

std::size_t font_file_name_room(const fs::path& folder, std::size_t tail_length) {
  std::error_code error;
  fs::path whole = fs::absolute(folder, error);
  if (error) whole = folder;
  // The folder, a separator unless the folder ends with one, then the file's name.
  const auto& native = whole.native();
  const bool ends_with_separator =
      !native.empty() && (native.back() == fs::path::preferred_separator || native.back() == '/');
  const std::size_t before_name = native.size() + (ends_with_separator ? 0 : 1);
  const std::size_t longest = vl_platform::paths::longest_path();
  const std::size_t path_room = longest > before_name ? longest - before_name : 0;
  const std::size_t name_room = std::min(vl_platform::paths::LONGEST_FILE_NAME, path_room);
  return name_room > tail_length ? name_room - tail_length : 1;
}

Value Api::font_generate(const Value& params) {
  const Value p = params_object(params);
  const std::string given = is_set(p, "path") ? as_text(p["path"]) : std::string();
  const std::string source(vl_text::trim_ascii_blanks(given));
  if (!source.empty()) {
    // A folder, a missing file and a path that cannot be examined are all "not found".
    std::error_code error;
    if (!fs::is_regular_file(vl_text::path_from_utf8(source), error)) return refusal("That image file was not found.");
  }
  const int ppi = ppi_param(p, FONT_DEFAULT_PPI);
  auto go = [this, source, ppi] { return _font_job(source, ppi); };
  return _submit(FONT_JOB_LABEL, go);
}

Value Api::_font_job(const std::string& source, int ppi) {
  const fs::path results = files().result_dir;
  fs::create_directories(results);
  const std::string stamp = reserve_run_stamp(results, font_run_kind(), _seams.stamp_clock());

  fs::path picture;
  if (source.empty()) {
    _say("Capturing from Illustrator\u2026");
    picture = results / vl_text::path_from_utf8("font-generation-" + stamp + "-input.png");
    illustrator_com::capture_selection(picture, ppi);
  } else {
    // Sent where it lies: the user's file is never copied or changed.
    picture = vl_text::path_from_utf8(source);
  }

  const vl_client::FontResult font =
      _seams.job_service->generate_font(picture, [this](const std::string& line) { _say(line); });

  const std::string tail = "-" + stamp + ".ttf";
  const std::string safe = safe_font_file_name(font.font_name, font_file_name_room(results, tail.size()));
  const fs::path file = results / vl_text::path_from_utf8(safe + tail);
  write_whole_file(file, font.bytes);

  const Value refreshed = _refresh_after_job();
  _say("Done. Font saved: " + vl_text::utf8_of(file));

  Value described;
  described["path"] = vl_text::utf8_of(file);
  described["name"] = font.font_name;
  described["charged"] = font.charged;
  Value result;
  result["font"] = std::move(described);
  result["account"] = refreshed.is_object() && refreshed.contains("account") ? refreshed["account"] : Value();
  return result;
}

void register_fonts_methods(MethodTable& table) {
  table.add({"font_generate", Access::signed_in, {with_default("params", nullptr)},
             [](Api& api, Args& a) { return api.font_generate(a[0]); }});
}

}  // namespace vl_cep_engine
