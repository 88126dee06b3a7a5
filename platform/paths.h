// The paths seam: where the user's folders are, where the running program lives, and how a
// path looks once every link in it is followed.
//
// Paths are std::filesystem::path values, so they carry the platform's own character type
// (UTF-16 on Windows); texts crossing the seam as std::string are UTF-8.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace vl_platform::paths {

// The user's Documents folder as the system reports it, following a folder the user redirected
// elsewhere (Windows: the shell's CSIDL_PERSONAL; Linux: XDG_DOCUMENTS_DIR in the user-dirs
// file). Absent when the system has no answer; callers then fall back to home_folder()/Documents.
std::optional<std::filesystem::path> documents_folder();

// The user's home folder (USERPROFILE on Windows, HOME elsewhere). Empty when neither is known.
std::filesystem::path home_folder();

// The value of an environment variable, decoded from the platform's form; absent when unset.
std::optional<std::string> env_text(const char* name);
std::optional<std::filesystem::path> env_path(const char* name);

// The full path of the running executable.
std::filesystem::path program_path();

// The system's folder for temporary files.
std::filesystem::path temp_folder();

// The final form of a path: absolute against the working folder, normalised, and resolved
// through symbolic links (and junctions on Windows) as far as it exists; the part that does not
// exist is appended in normalised form. Absent when the path cannot be resolved: a real path
// longer than the system resolves, a loop of links, a folder on the way that may not be
// searched, no working folder for a relative path. The path as given says nothing of where it
// leads, so a caller that judges a path by where it leads refuses one that has no final form.
// Never throws.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& p);

// True when `candidate` lies strictly inside `folder` (both already in final form), compared
// with the platform's own rule for file names: ignoring letter case on Windows, exactly
// elsewhere. A folder beside `folder` whose name merely begins with its name is not inside.
bool is_strictly_inside(const std::filesystem::path& folder, const std::filesystem::path& candidate);

// The longest name of one file that both systems take, in path units (UTF-16 units on Windows,
// bytes elsewhere): NTFS allows 255 UTF-16 units, the file systems of Linux 255 bytes.
inline constexpr std::size_t LONGEST_FILE_NAME = 255;

// The longest whole path, in the platform's own path units (the length of path::native()), that
// this program's file calls take: on Windows MAX_PATH less its terminating null (259), since
// the program does not opt into longer paths; elsewhere PATH_MAX less its terminating null.
std::size_t longest_path();

}  // namespace vl_platform::paths
