// The message-wait seam: a condition that one thread waits for while, on Windows, it goes on
// serving the window messages sent to its windows.
//
// The engine's worker thread is a single-threaded COM apartment, and such a thread owns windows
// (COM's own hidden window for the apartment, and any window an automation server makes on it).
// Programs that send a message to every top-level window and wait for each answer, as installers
// and changes of system settings do, are held up until every such thread serves its messages.
// So on Windows the wait is MsgWaitForMultipleObjectsEx on an event that notify_one() and
// notify_all() set, dispatching each message that arrives meanwhile. POSIX systems have no such
// messages; there it is a condition variable.
#pragma once

#include <functional>
#include <memory>

#include "platform/mutex.h"

namespace vl_platform {

class MessageWaitCondition {
 public:
  MessageWaitCondition();
  ~MessageWaitCondition();
  MessageWaitCondition(const MessageWaitCondition&) = delete;
  MessageWaitCondition& operator=(const MessageWaitCondition&) = delete;

  // Wake the waiting thread. As with a condition variable, change what it waits for under the
  // mutex first; a wake that comes before the wait begins is not lost. Any thread.
  void notify_one();
  void notify_all();

  // With `mutex` held: returns, with `mutex` held, once `ready()` (called with it held) answers
  // true. While waiting, `mutex` is released, and on Windows the calling thread's window
  // messages are dispatched; the messages may run code of the thread's windows and of COM, but
  // never while `mutex` is held. One thread waits at a time.
  void wait(Mutex& mutex, const std::function<bool()>& ready) VL_REQUIRES(mutex);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vl_platform
