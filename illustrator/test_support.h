// Shared by the bridge's tests: a fixture that prepares the test thread for automation and
// makes the simulated Illustrator reachable (off Windows as the seam's backend, on Windows as
// an in-process COM server, so that the COM backend itself carries every call).
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/automation.h"
#include "standins/illustrator/sim.h"
#include "standins/illustrator/testing.h"

namespace illustrator_com::testing {

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    vl_platform::automation::thread_init();
    sim_illustrator::install();
  }
};

// Runs `body` and answers the message of the exception of type E it throws; fails the test
// when it throws nothing or something else.
template <class E, class F>
std::string message_of(F body) {
  try {
    body();
  } catch (const E& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "unexpected failure: " << e.what();
    return {};
  }
  ADD_FAILURE() << "nothing was thrown";
  return {};
}

}  // namespace illustrator_com::testing
