// What the child-process seam needs from each operating system; included only by the seam's
// own sources. child_process.cpp builds lines, limits and the watchdog on top of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/child_process.h"

namespace vl_platform::child_process::os {

// One started child and the engine's ends of its output pipes.
struct Process;

// One of the child's output streams.
enum class Stream { output, error };

// Starts `command`; throws StartFailed with the system's description when that is refused.
Process* start(const Command& command);

// Reads up to `size` bytes of the child's `stream` into `buffer`, blocking until at least one
// byte is there; answers 0 once the stream has ended, when it is not on a pipe, or after kill().
// Only one thread reads each stream; the two streams may be read on two threads at once.
std::size_t read(Process& process, Stream stream, char* buffer, std::size_t size);

// The child's process id.
std::int64_t pid(const Process& process);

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
