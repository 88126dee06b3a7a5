// Facts about processes: whether another process still runs, and this process's own id.
#pragma once

#include <cstdint>

namespace vl_platform::process_info {

// True while the process with this id runs and can be opened for waiting; false for an absent,
// exited or unopenable process. Never throws.
bool is_alive(std::int64_t pid);

// The id of the calling process.
std::int64_t own_pid();

}  // namespace vl_platform::process_info
