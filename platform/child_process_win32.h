// The child-process seam on Windows: what the shell seam shares with it.
#pragma once

#include <functional>

namespace vl_platform::child_process::windows {

// Runs `start`, which starts a process that may receive every inheritable handle of the engine
// (the shell's open, whose inheritance the engine cannot choose), while this seam starts no
// child. The seam makes the ends of a child's pipes inheritable only for the moment of that
// child's CreateProcessW, under the lock that this holds too, so they never go along to the
// other process: a viewer holding the write end of a child's pipe would keep the engine's
// reading from ever ending.
void while_no_child_starts(const std::function<void()>& start);

}  // namespace vl_platform::child_process::windows
