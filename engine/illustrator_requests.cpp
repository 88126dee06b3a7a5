// The status check and the probe: short Illustrator jobs queued by request threads.

#include "engine/illustrator_requests.h"

#include <memory>

#include "engine/api.h"
#include "engine/dispatch.h"
#include "engine/errors.h"
#include "engine/failure.h"
#include "illustrator/connection.h"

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
