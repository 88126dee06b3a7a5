#include "engine/job_board.h"

namespace vl_cep_engine {

JobBoard::JobBoard() {
  vl_platform::MutexLock hold(_lock);
  _done = nullptr;
  _quote = nullptr;
}

std::string JobBoard::begin(const std::string& label) {
  vl_platform::MutexLock hold(_lock);
  if (!_busy.empty()) return _busy;
  _busy = label;
  _done = nullptr;
  _lines = {};
  return std::string();
}

void JobBoard::say(std::string_view line) {
  std::string text(line);
  vl_platform::MutexLock hold(_lock);
  _lines.push_back(std::move(text));
}

std::string JobBoard::busy_label() const {
  vl_platform::MutexLock hold(_lock);
  return _busy;
}

void JobBoard::set_done(Value record) {
  vl_platform::MutexLock hold(_lock);
  _done = std::move(record);
}

void JobBoard::end() {
  vl_platform::MutexLock hold(_lock);
  _busy.clear();
}

Value JobBoard::poll() {
  Value record;
  std::vector<std::string> lines;
  Value done;
  Value quote;
  std::string busy;
  {
    vl_platform::MutexLock hold(_lock);
    // The list is swapped out, not copied: each line is handed out once.
    lines.swap(_lines);
    busy = _busy;
    done = _done;
    quote = _quote;
  }
  record["lines"] = Value::array();
  for (auto& line : lines) record["lines"].push_back(std::move(line));
  record["busy"] = std::move(busy);
  record["done"] = std::move(done);
  record["quote"] = std::move(quote);
  return record;
}

void JobBoard::publish_quote(Value quote) {
  {
    vl_platform::MutexLock hold(_answer_lock);
    _answer_ok = false;
    _answered = false;
  }
  vl_platform::MutexLock hold(_lock);
  _quote = std::move(quote);
}

void JobBoard::withdraw_quote() {
  vl_platform::MutexLock hold(_lock);
  _quote = nullptr;
}

void JobBoard::answer_quote(bool ok) {
  {
    vl_platform::MutexLock hold(_answer_lock);
    _answer_ok = ok;
    _answered = true;
  }
  _answered_cv.notify_all();
}

bool JobBoard::await_answer(std::chrono::milliseconds wait) {
  vl_platform::MutexLock hold(_answer_lock);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const bool answered =
      hold.wait_until(_answered_cv, deadline, [this]() VL_REQUIRES(_answer_lock) { return _answered; });
  return answered && _answer_ok;
}

}  // namespace vl_cep_engine
