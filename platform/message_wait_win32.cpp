// The message-wait seam on Windows: an auto-reset event, waited for with
// MsgWaitForMultipleObjectsEx so that the window messages of the waiting thread are dispatched.

#include <windows.h>

#include <stdexcept>

#include "platform/message_wait.h"
#include "platform/win32_text.h"

namespace vl_platform {

namespace {

// Returns once `event` is set, dispatching every message of the calling thread meanwhile.
void wait_dispatching(HANDLE event) {
  for (;;) {
    DWORD woke = MsgWaitForMultipleObjectsEx(1, &event, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    if (woke == WAIT_OBJECT_0) return;
    if (woke == WAIT_OBJECT_0 + 1) {
      // PeekMessage also delivers the messages that other threads and programs send, which are
      // what a broadcast waits for.
      MSG message;
      while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      continue;
    }
    // The wait itself failed: rather than spin, wait for the event alone.
    WaitForSingleObject(event, INFINITE);
    return;
  }
}

}  // namespace

struct MessageWaitCondition::State {
  HANDLE event = nullptr;
};

MessageWaitCondition::MessageWaitCondition() : state_(std::make_unique<State>()) {
  state_->event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (state_->event == nullptr) {
    throw std::runtime_error("Could not create an event: " + win32::describe_error(GetLastError()));
  }
}

MessageWaitCondition::~MessageWaitCondition() { CloseHandle(state_->event); }

// The event stays set until the waiter has taken it, so a wake before the wait is kept.
void MessageWaitCondition::notify_one() { SetEvent(state_->event); }

void MessageWaitCondition::notify_all() { SetEvent(state_->event); }

void MessageWaitCondition::wait(Mutex& mutex, const std::function<bool()>& ready) {
  while (!ready()) {
    mutex.unlock();
    wait_dispatching(state_->event);
    mutex.lock();
  }
}

}  // namespace vl_platform
