#include "platform/automation.h"

#include <atomic>

#include "platform/automation_internal.h"

namespace vl_platform::automation {

namespace {
// Installed during static initialisation or by tests before any automation thread starts;
// atomic all the same, so that a late installation is not a data race.
std::atomic<Backend> g_backend{nullptr};
}  // namespace

// The simulated Illustrator needs no per-thread set-up beyond the mark the bridge checks.
void thread_init() { internal::mark_thread_prepared(); }

void set_backend(Backend backend) { g_backend.store(backend); }

Object create(std::string_view progid) {
  Backend backend = g_backend.load();
  if (backend == nullptr) throw AutomationError("Invalid class string");
  return backend(progid);
}

}  // namespace vl_platform::automation
