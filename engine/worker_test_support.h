// Test helper for the engine's unit tests: runs one step on an Api's worker thread.
#pragma once

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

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

// Polls `api` as the panel does until the user job has finished (a finished record and no busy
// label) or a minute has passed. Appends every line handed out to `lines` and answers the last
// finished record (null when none came in time).
inline Value poll_until_done(Api& api, std::vector<std::string>& lines) {
  Value record;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    record = api.poll();
    for (const auto& l : record["lines"]) lines.push_back(l.get<std::string>());
  } while ((record["done"].is_null() || !record["busy"].get<std::string>().empty()) &&
           std::chrono::steady_clock::now() < deadline);
  return record["done"];
}

}  // namespace vl_cep_engine::testing
