// The automation seam: late-bound access to Illustrator's scripting objects.
//
// On Windows the backend is COM; elsewhere it is the simulated Illustrator. Objects of this seam
// belong to the thread that called thread_init() and must be used on that thread only.
#pragma once

namespace vl_platform::automation {

// Prepares the calling thread for automation calls (COM's single-threaded apartment on
// Windows). Call once, on the engine's worker thread, before any other call of this seam.
// Never throws; a failure shows up later as a failed connection.
void thread_init();

}  // namespace vl_platform::automation
