// The result slot of one Illustrator request.

#include "engine/request_slot.h"

namespace vl_cep_engine {

void RequestSlot::answer(Value value) {
  {
    vl_platform::MutexLock hold(mu_);
    value_ = std::move(value);
    set_ = true;
  }
  set_cv_.notify_all();
}

void RequestSlot::fail(std::exception_ptr failure) {
  {
    vl_platform::MutexLock hold(mu_);
    failure_ = std::move(failure);
    set_ = true;
  }
  set_cv_.notify_all();
}

bool RequestSlot::wait_for(std::chrono::milliseconds wait) {
  vl_platform::MutexLock hold(mu_);
  return hold.wait_until(set_cv_, std::chrono::steady_clock::now() + wait,
                         [this]() VL_REQUIRES(mu_) { return set_; });
}

std::optional<Value> RequestSlot::value() {
  vl_platform::MutexLock hold(mu_);
  return value_;
}

std::exception_ptr RequestSlot::failure() {
  vl_platform::MutexLock hold(mu_);
  return failure_;
}

}  // namespace vl_cep_engine
