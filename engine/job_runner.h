// The job runner: what the worker thread does with each job it takes from the queue, the same
// for every concern. An Illustrator request's body runs with its failures discarded (it reports
// through its own slot). A user job's body runs, and its outcome becomes the DoneRecord
// (records.h) on the board:
//   returned   {"ok": true} followed by the fields of the body's record, if it answered one;
//   failed     the line "Failed: <message>" and {"ok": false, "error": <message>}. A user-facing
//              failure (IllustratorError, VLError, LocalUpscaleError) gives its own message and
//              is not logged; any other writes the log entry "<label> crashed:" followed by the
//              trace, and gives its kind name, ": " and its message.
// Then, in every case, the busy label is cleared, last, so that a poll that sees the label gone
// also sees the finished record.
#pragma once

#include <functional>
#include <string_view>

#include "engine/job_board.h"
#include "engine/worker.h"

namespace vl_cep_engine {

// Runs `job` on the calling thread (the worker's) and records a user job's outcome on `board`;
// `log` writes one engine.log entry and must not throw. Never throws.
void run_job(Job& job, JobBoard& board, const std::function<void(std::string_view)>& log) noexcept;

}  // namespace vl_cep_engine
