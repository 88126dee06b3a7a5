// The result slot that an Illustrator request shares with the job it queues on the worker
// thread, and how long such a request waits for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <optional>

#include "engine/value.h"
#include "platform/mutex.h"

namespace vl_cep_engine {

// How long the requests wait for the worker. Tests shorten them.
struct IllustratorWaits {
  std::chrono::milliseconds status{std::chrono::seconds(30)};
  std::chrono::milliseconds probe{std::chrono::seconds(180)};  // the default of _probe
};

// The result slot of one request and the event that says it is filled. Shared by the waiting
// request and its job, so it lives as long as either side holds it.
class RequestSlot {
 public:
  // Called by the job: stores its value or its failure, then sets the event.
  void answer(Value value) VL_EXCLUDES(mu_);
  void fail(std::exception_ptr failure) VL_EXCLUDES(mu_);
  // Called by the request: waits for the event at most `wait`; true when it was set.
  bool wait_for(std::chrono::milliseconds wait) VL_EXCLUDES(mu_);
  // What the job stored so far (read after the wait, whatever ended it).
  std::optional<Value> value() VL_EXCLUDES(mu_);
  std::exception_ptr failure() VL_EXCLUDES(mu_);

 private:
  vl_platform::Mutex mu_;
  std::condition_variable_any set_cv_;
  bool set_ VL_GUARDED_BY(mu_) = false;
  std::optional<Value> value_ VL_GUARDED_BY(mu_);
  std::exception_ptr failure_ VL_GUARDED_BY(mu_);
};

}  // namespace vl_cep_engine
