// Files the engine writes for itself: whole-file replacement that never leaves half a file
// behind, appending to a log, folders only their owner may enter, and the clean-up of the
// temporary files that a killed writer leaves.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace vl_platform::files {

// Replaces the file at `target` by one holding exactly `bytes`: the bytes go to a new temporary
// file in the same folder, named "<target's name>.tmp-<pid>-<n>" (pid: this process's id; n: a
// counter of this process), which is then renamed over `target`, so a reader (or a crash at any
// moment) sees either the old content or the new one, never a mix. The folder must exist.
// On POSIX a file created here gets mode 0600 (only the user may read it), whatever the umask.
// With `durable` the data is forced to the disk before the rename, so that it also survives a
// power cut; without it the data is only handed to the system.
// Answers true on success; on failure the temporary file is removed and `target` is untouched.
// A process killed between the two steps leaves its temporary file behind; see
// remove_stale_temporaries. Never throws.
bool replace_atomically(const std::filesystem::path& target, std::string_view bytes,
                        bool durable);

// The process id in `file_name` when it is the name of a temporary file of replace_atomically
// (a target name, ".tmp-", the id in decimal, "-" and the counter in decimal); absent for any
// other name.
std::optional<std::int64_t> temporary_file_owner(std::string_view file_name);

// Removes the temporary files of replace_atomically in `folder` whose process is gone. Those of
// a running process stay, since it may be writing them now; so does every other file. Never
// throws.
void remove_stale_temporaries(const std::filesystem::path& folder);

// Creates `folder` with any missing parents. On POSIX the folder itself, when this call creates
// it, gets mode 0700 (only the user may enter it), whatever the umask; the parents it creates,
// and a folder that already exists, keep the modes the system gives them. Answers true when
// `folder` is a folder afterwards. Never throws.
bool create_private_folder(const std::filesystem::path& folder);

// Appends `bytes` at the end of `file` in one write, creating the file when it is missing (its
// folder must exist). On POSIX a file created here gets mode 0600, whatever the umask. Answers
// true when every byte was written. Never throws.
bool append_to_file(const std::filesystem::path& file, std::string_view bytes);

}  // namespace vl_platform::files
