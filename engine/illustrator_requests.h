// The Illustrator requests of the Api: what a request thread needs from Illustrator runs on the
// worker thread, because Illustrator's objects belong to that thread.
//
//   illustrator_status()  the panel's status check (open: no sign-in needed). Answers one of
//                           {"connected": true, "busy": true}        a user job is queued or
//                                                                     running; Illustrator is
//                                                                     not asked
//                           the IllustratorStatus record             the job answered in time
//                           {"connected": false, "error": <text>}    the bridge failed (its
//                                                                     message), or no answer
//                                                                     came within the status
//                                                                     wait ("Illustrator did
//                                                                     not answer.")
//                         and never fails.
//   _probe(fn, timeout)   runs `fn` on the worker for the marking screen and answers its value
//                         (null when it answers nothing). RequestRefused "<label> is still
//                         running." while a user job is queued or running (nothing is queued),
//                         RequestRefused "Illustrator did not answer in time." after `timeout`;
//                         a failure of `fn` comes out again on the request thread, of the same
//                         type and with the same message.
//
// Both queue a job ("status", "probe") that is not a user job: it never changes the busy label,
// the finished record or the progress lines, and a user job submitted meanwhile waits behind
// it. The busy label is read before the job is queued, in a separate step; a user job submitted
// in between runs first and counts against the request's own wait. Each request shares a result
// slot and its event with its job; a job that finishes after its request stopped waiting still
// does its work, and what it writes into the slot is never read.
#pragma once

#include <chrono>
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
