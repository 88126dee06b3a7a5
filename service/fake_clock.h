// The fake of the client's clock seam (Timing, service/client.h) for the service client's tests.
#pragma once

#include "service/client.h"

#include <functional>
#include <vector>

namespace vl_client::testing {

// A clock that moves only when the client sleeps, so that waits of minutes pass at once.
struct FakeClock {
  double now = 1000.0;
  std::vector<double> sleeps;
  std::function<void(double)> on_sleep;  // runs inside the sleep, before the clock moves

  Timing timing() {
    Timing t;
    t.now = [this] { return now; };
    t.sleep = [this](double s) {
      sleeps.push_back(s);
      if (on_sleep) on_sleep(s);
      now += s;
    };
    return t;
  }
};

}  // namespace vl_client::testing
