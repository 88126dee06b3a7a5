#include "platform/automation.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// Preparing a thread twice, or preparing several threads, is harmless: the worker may be the
// only caller in the engine, but tests start workers of their own.
TEST(AutomationThreadInit, CanBeCalledOnSeveralThreads) {
  vl_platform::automation::thread_init();
  std::thread other([] { vl_platform::automation::thread_init(); });
  other.join();
  vl_platform::automation::thread_init();
  SUCCEED();
}

}  // namespace
