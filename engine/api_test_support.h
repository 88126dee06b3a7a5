// Test helpers for the engine's unit tests that drive an Api: steps on its worker thread, waits
// for its jobs in the panel's way, and the simulated Illustrator set up afresh for each test.
// Every wait here is one of tests/support/wait.h, with its one deadline.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "engine/api.h"
#include "engine/api_test_peer.h"
#include "standins/illustrator/sim.h"
#include "tests/support/wait.h"

namespace vl_cep_engine::testing {

// Waits until no user job is queued or running (see vl_test::wait_until).
inline bool wait_idle(Api& api) {
  return vl_test::wait_until([&api] { return api._busy_label().empty(); }, "the user job to end");
}

// Runs `step` on `api`'s worker thread as an Illustrator request and waits until it has run.
// Tests make the simulated Illustrator reachable this way, on the thread where the jobs' own
// automation calls run (on Windows its classes belong to the apartment that registers them).
inline void run_on_worker(Api& api, void (*step)()) {
  // Shared with the job, which may still run after a wait that gave up.
  auto finished = std::make_shared<std::promise<void>>();
  std::future<void> ran = finished->get_future();
  ApiTestPeer::enqueue(api, Job{"setup",
                   [finished, step]() -> Value {
                     step();
                     finished->set_value();
                     return Value();
                   },
                   Job::Kind::illustrator_request});
  vl_test::wait_ready(ran, "a set-up step on the worker thread");
}

// Polls `api` as the panel does until the user job has finished (a finished record and no busy
// label), within the one deadline of vl_test::wait_until. Appends every line handed out to
// `lines` and answers the last finished record; when none came in time, adds a failure and
// answers null.
inline Value poll_until_done(Api& api, std::vector<std::string>& lines) {
  Value record;
  auto finished = [&api, &lines, &record] {
    record = api.poll();
    for (const auto& l : record["lines"]) lines.push_back(l.get<std::string>());
    return !record["done"].is_null() && record["busy"].get<std::string>().empty();
  };
  if (!vl_test::wait_until(finished, "the job's end in the polls", std::chrono::milliseconds(2))) return Value();
  return record["done"];
}

// The simulated Illustrator as each test of the engine must find it, whatever the tests before
// it did: no scene, no running application, no scripted fault, and reachable through the
// automation seam on `api`'s worker thread. A fixture holds one, constructed after its Api.
// When it goes, the simulator forgets this test's scene again; on Windows the registration made
// in the worker's apartment is withdrawn before that apartment ends, while elsewhere the
// simulator stays the seam's backend, as it was when the program started.
class SimulatedIllustrator {
 public:
  explicit SimulatedIllustrator(Api& api) : api_(api) {
    sim_illustrator::reset();
    run_on_worker(api_, sim_illustrator::install);
  }
  ~SimulatedIllustrator() {
#if defined(_WIN32)
    run_on_worker(api_, sim_illustrator::uninstall);
#endif
    sim_illustrator::reset();
  }
  SimulatedIllustrator(const SimulatedIllustrator&) = delete;
  SimulatedIllustrator& operator=(const SimulatedIllustrator&) = delete;

 private:
  Api& api_;
};

}  // namespace vl_cep_engine::testing
