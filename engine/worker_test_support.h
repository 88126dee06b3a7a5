// Test helper for the engine's unit tests: runs one step on an Api's worker thread.
#pragma once

#include <future>

#include "engine/api.h"

namespace vl_cep_engine::testing {

// Runs `step` on `api`'s worker thread as an Illustrator request and waits until it has run.
// Tests make the simulated Illustrator reachable this way, on the thread where the jobs' own
// automation calls run (on Windows its classes belong to the apartment that registers them).
inline void run_on_worker(Api& api, void (*step)()) {
  std::promise<void> finished;
  api._enqueue(Job{"setup",
                   [&finished, step]() -> Value {
                     step();
                     finished.set_value();
                     return Value();
                   },
                   Job::Kind::illustrator_request});
  finished.get_future().wait();
}

}  // namespace vl_cep_engine::testing
