// Whole-file replacement that never leaves half a file behind.
#pragma once

#include <filesystem>
#include <string_view>

namespace vl_platform::files {

// Replaces the file at `target` by one holding exactly `bytes`: the bytes go to a new temporary
// file in the same folder, which is then renamed over `target`, so a reader (or a crash at any
// moment) sees either the old content or the new one, never a mix. The folder must exist.
// On POSIX a file created here gets mode 0600 (only the user may read it), whatever the umask.
// With `durable` the data is forced to the disk before the rename, so that it also survives a
// power cut; without it the data is only handed to the system.
// Answers true on success; on failure the temporary file is removed and `target` is untouched.
// Never throws.
bool replace_atomically(const std::filesystem::path& target, std::string_view bytes,
                        bool durable);

}  // namespace vl_platform::files
