#include "engine/kept_capture.h"

namespace vl_cep_engine {

std::shared_ptr<const KeptCapture> KeptCaptureSlot::get() const {
  vl_platform::MutexLock hold(_lock);
  return _kept;
}

void KeptCaptureSlot::keep(KeptCapture capture) {
  auto kept = std::make_shared<const KeptCapture>(std::move(capture));
  vl_platform::MutexLock hold(_lock);
  if (_kept && _kept->taken > kept->taken) return;
  _kept = std::move(kept);
}

}  // namespace vl_cep_engine
