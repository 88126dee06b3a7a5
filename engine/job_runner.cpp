#include "engine/job_runner.h"

#include <string>

#include "engine/failure.h"
#include "illustrator/error.h"
#include "service/error.h"
#include "upscaler/error.h"

namespace vl_cep_engine {
namespace {

void run_user_job(Job& job, JobBoard& board, const std::function<void(std::string_view)>& log) {
  // Records a failure: the closing line and the failure form of the DoneRecord.
  auto record_failure = [&board](const std::string& message) {
    board.say("Failed: " + message);
    Value done;
    done["ok"] = false;
    done["error"] = message;
    board.set_done(std::move(done));
  };
  try {
    Value result = job.body ? job.body() : Value();
    Value done;
    done["ok"] = true;
    if (result.is_object()) {
      for (auto it = result.begin(); it != result.end(); ++it) {
        done[it.key()] = std::move(it.value());
      }
    }
    board.set_done(std::move(done));
  } catch (const illustrator_com::IllustratorError& e) {
    record_failure(e.what());
  } catch (const vl_client::VLError& e) {
    record_failure(e.what());
  } catch (const local_upscale::LocalUpscaleError& e) {
    record_failure(e.what());
  } catch (...) {
    FailureDescription f = describe_current_failure();
    log(job.label + " crashed:\n" + f.trace);
    record_failure(failure_text(f));
  }
}

}  // namespace

void run_job(Job& job, JobBoard& board, const std::function<void(std::string_view)>& log) noexcept {
  if (job.kind == Job::Kind::illustrator_request) {
    // These bodies report through their own slots; whatever escapes them is dropped.
    try {
      if (job.body) job.body();
    } catch (...) {
    }
    return;
  }
  try {
    run_user_job(job, board, log);
  } catch (...) {
    // Recording the outcome itself failed (out of memory); the busy label is cleared anyway.
  }
  // Last, so that a poll that sees the label gone also sees the finished record.
  board.end();
}

}  // namespace vl_cep_engine
