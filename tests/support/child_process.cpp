#include "tests/support/child_process.h"

#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "platform/child_process.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "platform/thread_annotations.h"
#include "text/path_utf8.h"

namespace vl_test {

namespace child_process = vl_platform::child_process;
using vl_platform::Mutex;
using vl_platform::MutexLock;

namespace {

// What the child wrote to one of its streams so far, filled by the thread that reads it.
class Collected {
 public:
  void add(const std::string& bytes) VL_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    text_ += bytes;
    changed_.notify_all();
  }

  void end() VL_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    ended_ = true;
    changed_.notify_all();
  }

  // The next line, with its line feed; a last piece without one is never handed out. Absent
  // once the stream has ended, or when no whole line came by `deadline`.
  std::optional<std::string> next_line(std::chrono::steady_clock::time_point deadline) VL_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    std::optional<std::string> line;
    hold.wait_until(changed_, deadline, [&]() VL_REQUIRES(lock_) {
      auto lf = text_.find('\n', consumed_);
      if (lf != std::string::npos) {
        line = text_.substr(consumed_, lf + 1 - consumed_);
        consumed_ = lf + 1;
        return true;
      }
      return ended_;
    });
    return line;
  }

  void wait_end(std::chrono::steady_clock::time_point deadline) VL_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    hold.wait_until(changed_, deadline, [&]() VL_REQUIRES(lock_) { return ended_; });
  }

  std::string all() VL_EXCLUDES(lock_) {
    MutexLock hold(lock_);
    return text_;
  }

 private:
  Mutex lock_;
  std::condition_variable_any changed_;
  std::string text_ VL_GUARDED_BY(lock_);
  std::size_t consumed_ VL_GUARDED_BY(lock_) = 0;  // bytes that next_line() has handed out
  bool ended_ VL_GUARDED_BY(lock_) = false;
};

child_process::Command command_for(const std::filesystem::path& program, const ChildOptions& options) {
  child_process::Command command;
  command.program = program;
  command.args = options.args;
  command.environment = options.environment;
  command.read_stderr = true;
  command.standard_output = options.with_stdout ? child_process::Output::pipe : child_process::Output::none;
  return command;
}

std::unique_ptr<child_process::Child> started(const std::filesystem::path& program,
                                              const ChildOptions& options) {
  try {
    return std::make_unique<child_process::Child>(command_for(program, options));
  } catch (const child_process::StartFailed& e) {
    throw std::runtime_error("cannot start " + vl_text::utf8_of(program) + ": " + e.what());
  }
}

}  // namespace

// Two threads read the child's two streams to their ends; the one that reads standard error
// then waits for the child and records its exit code.
struct ChildProcess::Impl {
  std::unique_ptr<child_process::Child> child;
  Collected out;
  Collected err;
  Mutex lock;
  std::condition_variable_any exited;
  std::optional<int> exit_code VL_GUARDED_BY(lock);
  std::thread out_reader;
  std::thread err_reader;
};

ChildProcess::ChildProcess(const std::filesystem::path& program, const ChildOptions& options)
    : impl_(std::make_unique<Impl>()) {
  impl_->child = started(program, options);
  Impl* impl = impl_.get();
  impl->out_reader = std::thread([impl] {
    while (auto bytes = impl->child->read_stdout()) impl->out.add(*bytes);
    impl->out.end();
  });
  impl->err_reader = std::thread([impl] {
    while (auto bytes = impl->child->read_stderr()) impl->err.add(*bytes);
    impl->err.end();
    const int code = impl->child->wait().code;
    MutexLock hold(impl->lock);
    impl->exit_code = code;
    impl->exited.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  kill();
  impl_->out_reader.join();
  impl_->err_reader.join();
}

std::int64_t ChildProcess::pid() const { return impl_->child->pid(); }

std::optional<std::string> ChildProcess::read_raw_line(std::chrono::milliseconds timeout) {
  return impl_->out.next_line(std::chrono::steady_clock::now() + timeout);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto line = read_raw_line(timeout);
  if (!line) return line;
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

std::string ChildProcess::stdout_text() { return impl_->out.all(); }
std::string ChildProcess::stderr_text() { return impl_->err.all(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  std::optional<int> code;
  {
    MutexLock hold(impl_->lock);
    hold.wait_until(impl_->exited, std::chrono::steady_clock::now() + timeout,
                    [this]() VL_REQUIRES(impl_->lock) { return impl_->exit_code.has_value(); });
    code = impl_->exit_code;
  }
  // What the child wrote before it ended is read in full before anyone looks at it; a pipe
  // that some other process still holds open must not hang the test.
  if (code) impl_->out.wait_end(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  return code;
}

void ChildProcess::kill() {
  impl_->child->kill();
  wait(std::chrono::seconds(10));
}

std::filesystem::path program_folder() { return vl_platform::paths::program_path().parent_path(); }

std::filesystem::path engine_program() {
#ifdef _WIN32
  return program_folder() / "vellora-engine.exe";
#else
  return program_folder() / "vellora-engine";
#endif
}

}  // namespace vl_test
