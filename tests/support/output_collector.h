// Collects what a child writes to one pipe, on a thread of its own, for ChildProcess.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vl_test {

class OutputCollector {
 public:
  // `read_some` blocks for the next bytes and answers an empty text at the end of the output.
  explicit OutputCollector(std::function<std::string()> read_some)
      : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([shared = shared_, read_some = std::move(read_some)] {
      for (;;) {
        std::string chunk = read_some();
        std::lock_guard<std::mutex> hold(shared->lock);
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
      std::lock_guard<std::mutex> hold(shared_->lock);
      ended = shared_->ended;
    }
    if (ended) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(shared_->lock);
    std::optional<std::string> line;
    shared_->cv.wait_for(hold, timeout, [&] {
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
    std::unique_lock<std::mutex> hold(shared_->lock);
    shared_->cv.wait_for(hold, timeout, [&] { return shared_->ended; });
  }

  std::string all() {
    std::lock_guard<std::mutex> hold(shared_->lock);
    return shared_->text;
  }

 private:
  struct Shared {
    std::mutex lock;
    std::condition_variable cv;
    std::string text;
    bool ended = false;
  };
  std::shared_ptr<Shared> shared_;
  std::size_t consumed_ = 0;  // used by next_line under shared_->lock
  std::thread thread_;
};

}  // namespace vl_test
