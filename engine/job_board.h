// JobBoard: what the panel sees of the user job through poll(): the progress lines, the busy
// label, the finished record and the pending price quote, with the exchange that carries the
// panel's answer to the quote back to the waiting job. The records are those of records.h.
//
// Threads and locks: every member may be called from any thread. The board's lock guards the
// lines, the busy label, the finished record and the quote, for every read and write, and is
// held only for those short reads and updates. The quote's answer crosses threads through an
// event with its own lock: answer_quote stores the answer and then sets the event under that
// lock, and the waiting job reads the answer under the same lock once its wait ends, so it
// sees the answer that woke it. The two locks are never held together, nor with any other.
#pragma once

#include <chrono>
#include <condition_variable>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value.h"
#include "platform/mutex.h"

namespace vl_cep_engine {

class JobBoard {
 public:
  JobBoard();

  // Takes the board for the user job `label` unless another user job holds it: sets the busy
  // label and clears the finished record and the unpolled lines, all under one holding of the
  // lock, so of two jobs begun at the same moment exactly one is taken. Answers "" when taken,
  // else the busy job's label (and changes nothing).
  std::string begin(const std::string& label) VL_EXCLUDES(_lock);
  // Appends a progress line.
  void say(std::string_view line) VL_EXCLUDES(_lock);
  // The label of the user job queued or running, "" when there is none.
  std::string busy_label() const VL_EXCLUDES(_lock);
  // Stores the finished record (a DoneRecord), or forgets it for null.
  void set_done(Value record) VL_EXCLUDES(_lock);
  // Clears the busy label: the last step of a user job, so that a poll that sees the label gone
  // also sees the finished record.
  void end() VL_EXCLUDES(_lock);
  // The PollRecord. The lines are handed out once: a line is in the answer of one poll only.
  Value poll() VL_EXCLUDES(_lock);

  // Publishes the PriceQuote `quote` for the panel. An answer given before this call cannot
  // confirm it: the stored answer is forgotten first.
  void publish_quote(Value quote) VL_EXCLUDES(_lock, _answer_lock);
  // Withdraws the published quote.
  void withdraw_quote() VL_EXCLUDES(_lock);
  // The panel's answer: stores `ok` and wakes the waiting job, whether or not one waits. The
  // answer stays until the next quote is published.
  void answer_quote(bool ok) VL_EXCLUDES(_answer_lock);
  // Waits at most `wait` for an answer to the published quote; true when it came and was yes.
  bool await_answer(std::chrono::milliseconds wait) VL_EXCLUDES(_answer_lock);

 private:
  mutable vl_platform::Mutex _lock;
  std::vector<std::string> _lines VL_GUARDED_BY(_lock);
  std::string _busy VL_GUARDED_BY(_lock);
  Value _done VL_GUARDED_BY(_lock);   // DoneRecord or null
  Value _quote VL_GUARDED_BY(_lock);  // PriceQuote or null

  vl_platform::Mutex _answer_lock;
  std::condition_variable_any _answered_cv;
  bool _answered VL_GUARDED_BY(_answer_lock) = false;
  bool _answer_ok VL_GUARDED_BY(_answer_lock) = false;
};

}  // namespace vl_cep_engine
