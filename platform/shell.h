// The shell seam: opening a file or folder as a double click would.
#pragma once

#include <filesystem>
#include <string>

namespace vl_platform::shell {

// Asks the desktop to open `target` with its associated application (a folder in a folder
// window). Returns once the request was accepted, without waiting for the application.
// Answers the empty text on success, otherwise the system's own description of the failure.
std::string open_with_default_app(const std::filesystem::path& target);

}  // namespace vl_platform::shell
