// The process's standard output and standard error, written without the C library's buffers.
//
// The engine on Windows is a windowless program: it has no console, and the C library may not
// have attached its streams to the pipes that the parent handed over. Writing to the system's
// own standard handles reaches those pipes in every case.
#pragma once

#include <string_view>

namespace vl_platform::standard_streams {

// Makes the standard streams safe to use, once, at the start of main: a stream that the parent
// closed is opened on the null device (so that no later file or socket takes its number and
// receives text meant for it), and writing to a pipe whose reader is gone fails instead of
// ending the process.
void prepare();

// Writes all of `text` at once to standard output or standard error. Failures (no stream, a
// closed pipe) are ignored. Never throws.
void write_out(std::string_view text);
void write_err(std::string_view text);

}  // namespace vl_platform::standard_streams
