// Shared by the automation seam's implementations; not for callers of the seam.
#pragma once

namespace vl_platform::automation::internal {

// Records that the calling thread has been prepared by thread_init().
void mark_thread_prepared();

}  // namespace vl_platform::automation::internal
