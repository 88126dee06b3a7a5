#include "platform/child_process.h"

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "platform/child_process_os.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

namespace vl_platform::child_process {

using Clock = std::chrono::steady_clock;

void LineSplitter::feed(std::string_view piece) {
  piece_ = piece;
  pos_ = 0;
}

void LineSplitter::take(std::string_view bytes) {
  have_current_ = true;
  std::size_t room = MAX_LINE_BYTES - current_.size();
  current_.append(bytes.substr(0, room));
}

std::string LineSplitter::hand_out() {
  std::string line;
  line.swap(current_);
  have_current_ = false;
  return line;
}

std::optional<std::string> LineSplitter::next() {
  while (pos_ < piece_.size()) {
    if (after_cr_) {
      after_cr_ = false;
      if (piece_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    std::size_t end = piece_.find_first_of("\r\n", pos_);
    if (end == std::string_view::npos) {
      take(piece_.substr(pos_));
      pos_ = piece_.size();
      break;
    }
    take(piece_.substr(pos_, end - pos_));
    after_cr_ = piece_[end] == '\r';
    pos_ = end + 1;
    return hand_out();
  }
  if (finished_ && have_current_) return hand_out();
  return std::nullopt;
}

struct Child::State {
  os::Process* process = nullptr;
  std::int64_t pid = 0;

  // Standard-error bytes read and not yet handed out are in `buffer`, fed to `lines`.
  std::string buffer;
  LineSplitter lines;

  bool ended = false;          // standard error has ended, or is not read
  bool output_ended = false;   // standard output has ended, or is not on a pipe

  std::optional<Exit> exit;

  // The watchdog's share, guarded by `lock`.
  Mutex lock;
  std::condition_variable_any wake;
  bool done VL_GUARDED_BY(lock) = false;
  Killed killed VL_GUARDED_BY(lock) = Killed::no;
  Clock::time_point started;
  Clock::time_point last_line VL_GUARDED_BY(lock);
  std::chrono::milliseconds time_limit{0};
  std::chrono::milliseconds silence_limit{0};
  std::thread watchdog;

  void watch() VL_EXCLUDES(lock) {
    // The watchdog's own record of the child's work: the processor time last seen, and when
    // it was seen to have grown.
    std::optional<std::chrono::nanoseconds> cpu_seen = os::cpu_time(*process);
    Clock::time_point last_work = started;
    for (;;) {
      Killed reason = Killed::no;
      {
        MutexLock hold(lock);
        for (;;) {
          if (done) return;
          Clock::time_point deadline = Clock::time_point::max();
          reason = Killed::no;
          if (time_limit.count() > 0) {
            deadline = started + time_limit;
            reason = Killed::time_limit;
          }
          Clock::time_point quiet_since = std::max(last_line, last_work);
          if (silence_limit.count() > 0 && quiet_since + silence_limit < deadline) {
            deadline = quiet_since + silence_limit;
            reason = Killed::silence_limit;
          }
          if (Clock::now() >= deadline) break;
          // Woken early only by the end of the wait; a new line merely moves the deadline,
          // which the next round computes again.
          hold.wait_until(wake, deadline, [this]() VL_REQUIRES(lock) { return done; });
        }
      }
      // A child that used processor time since the last look is working, not stuck, however
      // silent it is. The time is looked at only when the limit runs out, so a child that stops
      // working is killed between one and two limits after its last work.
      if (reason == Killed::silence_limit) {
        std::optional<std::chrono::nanoseconds> used = os::cpu_time(*process);
        if (used && (!cpu_seen || *used > *cpu_seen)) {
          cpu_seen = used;
          last_work = Clock::now();
          continue;
        }
      }
      {
        MutexLock hold(lock);
        // Nothing more to do once the child has been waited for or the caller has killed it.
        if (done || killed != Killed::no) return;
        // A line that came while the processor time was read keeps the child alive as well.
        if (reason == Killed::silence_limit && Clock::now() < last_line + silence_limit) continue;
        killed = reason;
      }
      os::kill(*process);
      return;
    }
  }

  // Restarts the silence clock: the child said something.
  void note_output() VL_EXCLUDES(lock) {
    if (silence_limit.count() > 0) {
      MutexLock hold(lock);
      last_line = Clock::now();
    }
  }

  // The next bytes of `stream`, read straight from the system; nothing at its end.
  std::optional<std::string> read_bytes(os::Stream stream) {
    std::string bytes(16 * 1024, '\0');
    std::size_t got = os::read(*process, stream, bytes.data(), bytes.size());
    if (got == 0) return std::nullopt;
    bytes.resize(got);
    return bytes;
  }
};

Child::Child(const Command& command) : state_(std::make_unique<State>()) {
  state_->time_limit = command.time_limit;
  state_->silence_limit = command.silence_limit;
  state_->ended = !command.read_stderr;
  if (!command.read_stderr) state_->lines.finish();
  state_->output_ended = command.standard_output != Output::pipe;
  state_->process = os::start(command);
  state_->pid = os::pid(*state_->process);
  state_->started = Clock::now();
  {
    MutexLock hold(state_->lock);
    state_->last_line = state_->started;
  }
  if (command.time_limit.count() > 0 || command.silence_limit.count() > 0) {
    state_->watchdog = std::thread([s = state_.get()] { s->watch(); });
  }
}

Child::~Child() {
  if (!state_->exit) {
    os::kill(*state_->process);
    wait();
  }
  os::destroy(state_->process);
}

std::optional<std::string> Child::read_line() {
  State& s = *state_;
  for (;;) {
    if (auto line = s.lines.next()) {
      s.note_output();
      return line;
    }
    if (s.lines.done()) return std::nullopt;
    s.buffer.resize(16 * 1024);
    std::size_t got = os::read(*s.process, os::Stream::error, s.buffer.data(), s.buffer.size());
    s.buffer.resize(got);
    if (got == 0) {
      s.lines.finish();
      s.ended = true;
    } else {
      s.lines.feed(s.buffer);
    }
  }
}

std::optional<std::string> Child::read_stderr() {
  State& s = *state_;
  if (s.ended) return std::nullopt;
  std::optional<std::string> bytes = s.read_bytes(os::Stream::error);
  if (!bytes) {
    s.ended = true;
    return std::nullopt;
  }
  s.note_output();
  return bytes;
}

std::optional<std::string> Child::read_stdout() {
  State& s = *state_;
  if (s.output_ended) return std::nullopt;
  std::optional<std::string> bytes = s.read_bytes(os::Stream::output);
  if (!bytes) s.output_ended = true;
  return bytes;
}

void Child::kill() {
  State& s = *state_;
  {
    MutexLock hold(s.lock);
    if (!s.done && s.killed == Killed::no) s.killed = Killed::on_request;
  }
  os::kill(*s.process);
}

std::int64_t Child::pid() const { return state_->pid; }

Exit Child::wait() {
  State& s = *state_;
  if (s.exit) return *s.exit;
  // A child blocked on a full pipe would never end, so whatever the caller left unread is
  // read and dropped first.
  while (read_line()) {
  }
  int code = os::wait(*s.process);
  Killed killed;
  {
    MutexLock hold(s.lock);
    s.done = true;
    killed = s.killed;
  }
  s.wake.notify_all();
  if (s.watchdog.joinable()) s.watchdog.join();
  s.exit = Exit{code, killed};
  return *s.exit;
}

}  // namespace vl_platform::child_process
