// The worker thread: runs every job, one at a time in arrival order, and turns a user job's
// outcome into the DoneRecord and the progress lines that poll() hands to the panel.
//
// DoneRecord forms, keys in order:
//   success                 {"ok": true, <every key of the job's result record, in its order>}
//   user-facing failure     {"ok": false, "error": <the IllustratorError, VLError or
//                            LocalUpscaleError message>}, and the line "Failed: <message>";
//                            nothing is logged
//   any other failure       {"ok": false, "error": "<TypeName>: <message>"}, the line
//                            "Failed: <TypeName>: <message>", and the log entry
//                            "<label> crashed:" followed by the trace

#include "engine/api.h"
#include "engine/failure.h"
#include "illustrator/error.h"
#include "platform/automation.h"
#include "service/error.h"
#include "upscaler/error.h"

namespace vl_cep_engine {

void Api::_worker() {
  vl_platform::automation::thread_init();
  for (;;) {
    Job job;
    {
      vl_platform::MutexLock hold(_jobs_lock);
      // The worker's apartment keeps answering window messages while it waits here, so that a
      // program broadcasting to every window is not held up by an idle engine.
      _jobs_cv.wait(_jobs_lock, [this]() VL_REQUIRES(_jobs_lock) { return _stopping || !_jobs.empty(); });
      if (_stopping) return;
      job = std::move(_jobs.front());
      _jobs.pop_front();
    }
    if (job.kind == Job::Kind::illustrator_request) {
      // These bodies report through their own slots; whatever escapes them is dropped.
      try {
        if (job.body) job.body();
      } catch (...) {
      }
      continue;
    }
    _run_user_job(job);
  }
}

void Api::_set_done(Value record) {
  vl_platform::MutexLock hold(_lock);
  _done = std::move(record);
}

void Api::_run_user_job(Job& job) {
  // Records a failure: the closing line and the failure form of the DoneRecord.
  auto record_failure = [this](const std::string& message) {
    _say("Failed: " + message);
    Record done;
    done["ok"] = false;
    done["error"] = message;
    _set_done(std::move(done));
  };
  try {
    try {
      Value result = job.body ? job.body() : Value();
      Record done;
      done["ok"] = true;
      if (result.is_object()) {
        for (auto it = result.begin(); it != result.end(); ++it) {
          done[it.key()] = std::move(it.value());
        }
      }
      _set_done(std::move(done));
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
  vl_platform::MutexLock hold(_lock);
  _busy.clear();
}

}  // namespace vl_cep_engine
