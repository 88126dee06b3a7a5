// The worker thread: runs every job, one at a time in arrival order, and turns a user job's
// outcome into the DoneRecord (records.h) and the progress lines that poll() hands to the panel.
//
// A failure also says "Failed: <the record's error>". A user-facing failure (IllustratorError,
// VLError, LocalUpscaleError) is not logged; any other writes the log entry "<label> crashed:"
// followed by the trace.

#include "engine/worker.h"

#include "engine/api.h"
#include "engine/failure.h"
#include "illustrator/error.h"
#include "platform/automation.h"
#include "service/error.h"
#include "upscaler/error.h"

namespace vl_cep_engine {

Worker::Worker(std::function<void(Job&)> run) : _run(std::move(run)) {
  _thread = std::thread([this] { loop(); });
}

Worker::~Worker() {
  {
    vl_platform::MutexLock hold(_lock);
    _stopping = true;
    _jobs.clear();
  }
  _wake.notify_all();
  if (_thread.joinable()) _thread.join();
}

void Worker::enqueue(Job job) {
  {
    vl_platform::MutexLock hold(_lock);
    _jobs.push_back(std::move(job));
  }
  _wake.notify_one();
}

void Worker::loop() {
  vl_platform::automation::thread_init();
  for (;;) {
    Job job;
    {
      vl_platform::MutexLock hold(_lock);
      _wake.wait(_lock, [this]() VL_REQUIRES(_lock) { return _stopping || !_jobs.empty(); });
      if (_stopping) return;
      job = std::move(_jobs.front());
      _jobs.pop_front();
    }
    _run(job);
  }
}

void Api::_run_job(Job& job) {
  if (job.kind == Job::Kind::illustrator_request) {
    // These bodies report through their own slots; whatever escapes them is dropped.
    try {
      if (job.body) job.body();
    } catch (...) {
    }
    return;
  }
  _run_user_job(job);
}

void Api::_run_user_job(Job& job) {
  // Records a failure: the closing line and the failure form of the DoneRecord.
  auto record_failure = [this](const std::string& message) {
    _say("Failed: " + message);
    Value done;
    done["ok"] = false;
    done["error"] = message;
    _board.set_done(std::move(done));
  };
  try {
    try {
      Value result = job.body ? job.body() : Value();
      Value done;
      done["ok"] = true;
      if (result.is_object()) {
        for (auto it = result.begin(); it != result.end(); ++it) {
          done[it.key()] = std::move(it.value());
        }
      }
      _board.set_done(std::move(done));
    } catch (const illustrator_com::IllustratorError& e) {
      record_failure(e.what());
    } catch (const vl_client::VLError& e) {
      record_failure(e.what());
    } catch (const local_upscale::LocalUpscaleError& e) {
      record_failure(e.what());
    } catch (...) {
      FailureDescription f = describe_current_failure();
      _log(job.label + " crashed:\n" + f.trace);
      record_failure(failure_text(f));
    }
  } catch (...) {
    // Recording the outcome itself failed (out of memory); the busy label is cleared anyway.
  }
  // Last, so that a poll that sees the label gone also sees the finished record.
  _board.end();
}

}  // namespace vl_cep_engine
