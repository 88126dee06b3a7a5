// Off Windows the simulator is the automation seam's backend. Linking this library into a
// program installs it: the library's link options name vl_sim_illustrator_backend_anchor as undefined, which pulls
// this file, and with it the installation below, out of the static library.
#include "standins/illustrator/sim.h"

extern "C" {
extern const int vl_sim_illustrator_backend_anchor;
const int vl_sim_illustrator_backend_anchor = 1;
}

namespace sim_illustrator {

void install() { vl_platform::automation::set_backend(&create); }

void uninstall() { vl_platform::automation::set_backend(nullptr); }

namespace {
[[maybe_unused]] const bool installed_at_start = (install(), true);
}  // namespace

}  // namespace sim_illustrator
