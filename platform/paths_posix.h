// The paths seam on POSIX systems: the reader of the XDG user-dirs file, for its tests.
#pragma once

#include <filesystem>
#include <istream>
#include <optional>

namespace vl_platform::paths::posix {

// The Documents folder named in the text of a user-dirs file (`user-dirs.dirs`), for a user
// whose home folder is `home` (empty: unknown). Only the first line that assigns
// XDG_DOCUMENTS_DIR counts, blanks and tabs before it allowed. Its value has the form
// "$HOME/Docs" or "/abs/path", usually inside double quotes, with a backslash taking the next
// character as it is; "$HOME" or "$HOME/" alone means the folder is switched off. Absent when
// no line names the folder, when it is switched off, when the value is neither of the two forms,
// and for a "$HOME" value when the home folder is unknown.
std::optional<std::filesystem::path> documents_in_user_dirs(std::istream& in, const std::filesystem::path& home);

}  // namespace vl_platform::paths::posix
