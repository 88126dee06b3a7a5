#include "platform/automation.h"

#include <objbase.h>

namespace vl_platform::automation {

void thread_init() {
  // Illustrator's objects are apartment-threaded: the worker lives in a single-threaded
  // apartment of its own for the life of the process, so the apartment is never left.
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
}

}  // namespace vl_platform::automation
