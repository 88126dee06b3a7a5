// Collects what a child writes to one pipe, on a thread of its own, for ChildProcess.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/mutex.h"

namespace vl_test {

class OutputCollector {
 public:
  // `read_some` blocks for the next bytes and answers an empty text at the end of the output.
  explicit OutputCollector(std::function<std::string()> read_some)
      : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_, read_some = std::move(read_some)] {
      for (;;) {
        std::string chunk = read_some();
        vl_platform::MutexLock hold(shared->lock);
        if (chunk.empty()) {
          shared->ended = true;
          shared->cv.notify_all();
          return;
        }
        shared->text += chunk;
        shared->cv.notify_all();
      }
    });
  }
  // Waits a little for the end of the output; a pipe that some other process still holds open
  // must not hang the test, so the reader is then left to finish on its own.
  ~OutputCollector() {
    wait_end(std::chrono::seconds(5));
    bool ended;
    {
      vl_platform::MutexLock hold(shared_->lock);
      ended = shared_->ended;
    }
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    vl_platform::MutexLock hold(shared_->lock);
    std::optional<std::string> line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    hold.wait_until(shared_->cv, deadline, [&]() VL_REQUIRES(shared_->lock) {
      auto nl = shared_->text.find('\n', consumed_);
      if (nl != std::string::npos) {
        line = shared_->text.substr(consumed_, nl + 1 - consumed_);
        consumed_ = nl + 1;
        return true;
      }
      return shared_->ended;
    });
    return line;
  }

  // Waits until the output ended (the writer closed the pipe), at most `timeout`.
  void wait_end(std::chrono::milliseconds timeout) {
    vl_platform::MutexLock hold(shared_->lock);
    hold.wait_until(shared_->cv, std::chrono::steady_clock::now() + timeout,
                    [&]() VL_REQUIRES(shared_->lock) { return shared_->ended; });
  }

  std::string all() {
    vl_platform::MutexLock hold(shared_->lock);
    return shared_->text;
  }

 private:
  struct Shared {
    vl_platform::Mutex lock;
    std::condition_variable_any cv;
    std::string text VL_GUARDED_BY(lock);
    bool ended VL_GUARDED_BY(lock) = false;
  };
  std::shared_ptr<Shared> shared_;
  std::size_t consumed_ VL_GUARDED_BY(shared_->lock) = 0;  // used by next_line
  std::thread thread_;
};

}  // namespace vl_test
