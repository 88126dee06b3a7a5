// The one way a test waits for something that another thread or process makes happen: it polls
// until the thing is there, and gives up with a failure of the running test after TEST_WAIT
// instead of hanging. Every wait of the tests has this one deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string_view>
#include <thread>

#include "tests/support/deadline.h"

namespace vl_test {

// Calls `done` every `every` until it answers true, and answers true. When it still answers
// false after TEST_WAIT, adds a failure naming `what` to the running test and answers false.
// `every` is the pause between two calls; a test whose check is costly (a call over HTTP, a
// look at another process) waits longer between them.
template <class Done>
bool wait_until(Done done, std::string_view what,
                std::chrono::milliseconds every = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + TEST_WAIT;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "gave up after " << TEST_WAIT.count() << " s waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

// Waits until `future` is ready (see wait_until).
template <class Future>
bool wait_ready(const Future& future, std::string_view what) {
  if (future.wait_for(TEST_WAIT) == std::future_status::ready) return true;
  ADD_FAILURE() << "gave up after " << TEST_WAIT.count() << " s waiting for " << what;
  return false;
}

}  // namespace vl_test
