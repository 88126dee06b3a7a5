// What the child-process seam needs from each operating system; included only by the seam's
// own sources. child_process.cpp builds lines, limits and the watchdog on top of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>

#include "platform/child_process.h"

namespace vl_platform::child_process::os {

// One started child and the engine's end of its standard-error pipe.
struct Process;

// Starts `command`; throws StartFailed with the system's description when that is refused.
Process* start(const Command& command);

// Reads up to `size` bytes of the child's standard error into `buffer`, blocking until at least
// one byte is there; answers 0 once the stream has ended or after kill(). Only one thread reads.
std::size_t read(Process& process, char* buffer, std::size_t size);

// The processor time, user and system, that the child has used so far; nothing when the system
// cannot tell, which may be so once the child has been waited for. Safe from any thread, as
// kill() is.
std::optional<std::chrono::nanoseconds> cpu_time(Process& process);

// Blocks until the child has ended and answers its exit code. Called once.
int wait(Process& process);

// Kills the child and everything it started. Safe from any thread at any time, also after the
// child has ended or been waited for, and more than once.
void kill(Process& process);

// Releases everything of the process; a child still running is killed and waited for first.
void destroy(Process* process);

}  // namespace vl_platform::child_process::os
