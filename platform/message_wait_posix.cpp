// The message-wait seam on POSIX systems, which have no window messages: a condition variable.

#include <condition_variable>

#include "platform/message_wait.h"

namespace vl_platform {

struct MessageWaitCondition::State {
  std::condition_variable_any cv;
};

MessageWaitCondition::MessageWaitCondition() : state_(std::make_unique<State>()) {}

MessageWaitCondition::~MessageWaitCondition() = default;

void MessageWaitCondition::notify_one() { state_->cv.notify_one(); }

void MessageWaitCondition::notify_all() { state_->cv.notify_all(); }

void MessageWaitCondition::wait(Mutex& mutex, const std::function<bool()>& ready) {
  state_->cv.wait(mutex, ready);
}

}  // namespace vl_platform
