// Test helpers for the engine's unit tests: steps on an Api's worker thread, waits that give up
// with a failure instead of hanging, and the simulated Illustrator set up afresh for each test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/api.h"
#include "engine/api_test_peer.h"
#include "standins/illustrator/sim.h"

namespace vl_cep_engine::testing {

// How long a test waits for the engine before it fails rather than hangs. Generous, because the
// sanitizer builds run several times slower; a healthy wait ends in milliseconds.
inline constexpr std::chrono::seconds TEST_WAIT{60};

// Polls `done` every millisecond until it answers true. When it still answers false after
// `limit`, adds a failure naming `what` to the running test and answers false.
template <class Done>
bool wait_until(Done done, const std::string& what, std::chrono::milliseconds limit = TEST_WAIT) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ADD_FAILURE() << "gave up after " << limit.count() << " ms waiting for " << what;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits until no user job is queued or running (see wait_until).
inline bool wait_idle(Api& api, std::chrono::milliseconds limit = TEST_WAIT) {
  return wait_until([&api] { return api._busy_label().empty(); }, "the user job to end", limit);
}

// Waits until `future` is ready (see wait_until).
template <class Future>
bool wait_ready(const Future& future, const std::string& what, std::chrono::milliseconds limit = TEST_WAIT) {
  if (future.wait_for(limit) == std::future_status::ready) return true;
  ADD_FAILURE() << "gave up after " << limit.count() << " ms waiting for " << what;
  return false;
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
  wait_ready(ran, "a set-up step on the worker thread");
}

// Polls `api` as the panel does until the user job has finished (a finished record and no busy
// label) or TEST_WAIT has passed. Appends every line handed out to `lines` and answers the last
// finished record; when none came in time, adds a failure and answers null.
inline Value poll_until_done(Api& api, std::vector<std::string>& lines) {
  Value record;
  auto finished = [&record] { return !record["done"].is_null() && record["busy"].get<std::string>().empty(); };
  auto deadline = std::chrono::steady_clock::now() + TEST_WAIT;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    record = api.poll();
    for (const auto& l : record["lines"]) lines.push_back(l.get<std::string>());
  } while (!finished() && std::chrono::steady_clock::now() < deadline);
  if (!finished()) {
    ADD_FAILURE() << "gave up after " << TEST_WAIT.count() << " s polling for the job's end";
    return Value();
  }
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
