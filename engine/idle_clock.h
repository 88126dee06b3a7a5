// The idle clock: when the engine last heard a POST request.
//
// It starts when the engine loads and every POST resets it before any check, even one that is
// refused; requests with other HTTP methods do not. Only the parent watch reads it, to decide
// whether an orphaned engine has been quiet long enough to exit. Each access is one atomic read
// or write; the latest write wins.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>

namespace vl_cep_engine {

class IdleClock {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Reads the time from `now` (tests give a fake one); starts the clock at once.
  explicit IdleClock(Now now = [] { return Clock::now(); }) : now_(std::move(now)) { touch(); }

  // Records a contact now.
  void touch() { last_.store(now_().time_since_epoch().count(), std::memory_order_relaxed); }

  // Time since the last contact.
  Clock::duration quiet_for() const {
    return now_() - Clock::time_point(Clock::duration(last_.load(std::memory_order_relaxed)));
  }

 private:
  Now now_;
  std::atomic<Clock::rep> last_{0};
};

}  // namespace vl_cep_engine
