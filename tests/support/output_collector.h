// Collects what a child writes to one pipe, on a thread of its own, for ChildProcess.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace vl_test {

class OutputCollector {
 public:
  // `read_some` blocks for the next bytes and answers an empty text at the end of the output.
  explicit OutputCollector(std::function<std::string()> read_some)
      : thread_([this, read_some = std::move(read_some)] {
          for (;;) {
            std::string chunk = read_some();
            std::lock_guard<std::mutex> hold(lock_);
            if (chunk.empty()) {
              ended_ = true;
              cv_.notify_all();
              return;
            }
            text_ += chunk;
            cv_.notify_all();
          }
        }) {}
  ~OutputCollector() {
    if (thread_.joinable()) thread_.join();
  }

  std::optional<std::string> next_line(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    std::optional<std::string> line;
    cv_.wait_for(hold, timeout, [&] {
      auto nl = text_.find('\n', consumed_);
      if (nl != std::string::npos) {
        line = text_.substr(consumed_, nl + 1 - consumed_);
        consumed_ = nl + 1;
        return true;
      }
      return ended_;
    });
    return line;
  }

  // Waits until the output ended (the writer closed the pipe), at most `timeout`.
  void wait_end(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(lock_);
    cv_.wait_for(hold, timeout, [&] { return ended_; });
  }

  std::string all() {
    std::lock_guard<std::mutex> hold(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::condition_variable cv_;
  std::string text_;
  std::size_t consumed_ = 0;
  bool ended_ = false;
  std::thread thread_;
};

}  // namespace vl_test
