#include "platform/automation.h"

namespace vl_platform::automation {

// The simulated Illustrator needs no per-thread set-up.
void thread_init() {}

}  // namespace vl_platform::automation
