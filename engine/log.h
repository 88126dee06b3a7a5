// engine.log: the engine's only log. One entry per event, appended; never trimmed or rotated.
//
// An entry is the local time as "%Y-%m-%d %H:%M:%S", two blanks and the message. Every line
// break in the file is CR LF, also those inside a message (a trace after "crashed:"); only an
// entry's first line carries the time. There are no levels. Secrets never go into a message.
#pragma once

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace vl_cep_engine {

// The text of one entry, including its final CR LF: every LF, CR LF or lone CR of `message`
// becomes CR LF.
std::string log_entry_text(std::time_t when, std::string_view message);

// Appends one entry to `log_file`, creating `state_dir` (with missing parents) and the file as
// needed; on POSIX both are created for their owner only (the folder 0700, the file 0600).
// Entries written from several threads never interleave: each is one write under a
// process-wide lock. Any failure is ignored and the entry is lost. Never throws.
void append_log(const std::filesystem::path& state_dir, const std::filesystem::path& log_file,
                std::string_view message) noexcept;

// Local time formatted with strftime's `format`, e.g. "%Y%m%d-%H%M%S".
std::string local_time_text(std::time_t when, const char* format);

}  // namespace vl_cep_engine
