// Facts about processes: whether another process still runs, and this process's own id.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vl_platform::process_info {

// True while the process with this id runs and can be opened for waiting; false for an absent,
// exited or unopenable process. Never throws.
bool is_alive(std::int64_t pid);

// The id of the calling process.
std::int64_t own_pid();

// The program's command-line arguments in UTF-8, the program name first. `argc` and `argv` are
// main's; on Windows they are ignored and the arguments are read from the system in UTF-16, so
// that no character outside the ANSI code page is lost.
std::vector<std::string> utf8_arguments(int argc, char** argv);

}  // namespace vl_platform::process_info
