// Paths as UTF-8 texts, the form in which every path travels through the project's interfaces
// (the wire, the automation seam, command lines, log lines). The conversion is std::filesystem's
// own and portable: on Windows it reads and writes the path's UTF-16 form, elsewhere the path's
// bytes are taken as UTF-8.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vl_text {

// The UTF-8 text of `path`, in the path's own separators.
std::string utf8_of(const std::filesystem::path& path);

// The path whose UTF-8 text is `text`.
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace vl_text
