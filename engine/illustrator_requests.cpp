// The Illustrator requests of the Api, the status check and the probe: what a request thread
// needs from Illustrator runs on the worker thread, because Illustrator's objects belong to that
// thread.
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
// slot and its event (RequestSlot, request_slot.h) with its job; a job that finishes after its
// request stopped waiting still does its work, and what it writes into the slot is never read.

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/api.h"
#include "engine/dispatch.h"
#include "engine/errors.h"
#include "engine/failure.h"
#include "engine/request_slot.h"
#include "illustrator/connection.h"

namespace vl_cep_engine {

Value Api::illustrator_status() {
  if (!_busy_label().empty()) {
    Value busy;
    busy["connected"] = true;
    busy["busy"] = true;
    return busy;
  }
  auto slot = std::make_shared<RequestSlot>();
  Job job;
  job.label = "status";
  job.kind = Job::Kind::illustrator_request;
  job.body = [slot]() -> Value {
    try {
      slot->answer(illustrator_com::to_json(illustrator_com::status()));
    } catch (...) {
      // Whatever stopped the query, the panel hears that Illustrator is not connected and why.
      Value failed;
      failed["connected"] = false;
      failed["error"] = describe_current_failure().message;
      slot->answer(std::move(failed));
    }
    return nullptr;
  };
  _enqueue(std::move(job));
  // A record that arrives just after the wait ended still counts, so the wait's own outcome is
  // not consulted.
  slot->wait_for(_seams.illustrator_waits.status);
  if (auto record = slot->value()) return *record;
  Value silent;
  silent["connected"] = false;
  silent["error"] = "Illustrator did not answer.";
  return silent;
}

Value Api::_probe(std::function<Value()> fn, std::optional<std::chrono::milliseconds> timeout) {
  std::string busy = _busy_label();
  if (!busy.empty()) throw RequestRefused(busy + " is still running.");
  auto slot = std::make_shared<RequestSlot>();
  Job job;
  job.label = "probe";
  job.kind = Job::Kind::illustrator_request;
  job.body = [slot, fn = std::move(fn)]() -> Value {
    try {
      slot->answer(fn ? fn() : Value());
    } catch (...) {
      slot->fail(std::current_exception());
    }
    return nullptr;
  };
  _enqueue(std::move(job));
  if (!slot->wait_for(timeout.value_or(_seams.illustrator_waits.probe)))
    throw RequestRefused("Illustrator did not answer in time.");
  if (std::exception_ptr failure = slot->failure()) std::rethrow_exception(failure);
  return slot->value().value_or(Value());
}

void register_illustrator_requests_methods(MethodTable& table) {
  table.add({"illustrator_status", Access::open, {}, [](Api& api, Args&) { return api.illustrator_status(); }});
}

}  // namespace vl_cep_engine
