// The parent watch: ends an engine whose panel is gone.
//
// Every watch period (2 s) the watch checks the panel's process. When it is gone, no user job
// is queued or running (status and probe requests do not count) and no POST has come for the
// idle-exit interval (20 s, counted from the last POST, or from when the engine loaded), it
// logs "panel process <pid> is gone and no job is running; exiting", deletes engine.json and
// ends the process at once with code 0. Nothing else is cleaned up.
//
// Test-only settings: the two intervals can be shortened through the environment, so that the
// black-box tests can watch an idle exit happen without waiting 20 s. The panel never sets them.
//   VL_ENGINE_TEST_IDLE_EXIT_MS     the idle-exit interval in milliseconds
//   VL_ENGINE_TEST_WATCH_PERIOD_MS  the watch period in milliseconds
// A value that is missing, not a whole number or not positive leaves the real interval.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>

#include "engine/idle_clock.h"

namespace vl_cep_engine {

class Api;

inline constexpr std::chrono::milliseconds IDLE_EXIT{20'000};
inline constexpr std::chrono::milliseconds WATCH_PERIOD{2'000};

struct WatchTiming {
  std::chrono::milliseconds idle_exit = IDLE_EXIT;
  std::chrono::milliseconds period = WATCH_PERIOD;
};

// The real intervals, or the test-only ones from the environment (above).
WatchTiming watch_timing_from_environment();

// What the watch uses of the world; tests give their own.
struct WatchHooks {
  std::function<bool(std::int64_t)> parent_alive;          // the process-alive seam
  std::function<void(std::chrono::milliseconds)> sleep;    // waits one period
  std::function<void()> exit_process;                      // ends the process with code 0
};

// The hooks of the real engine.
WatchHooks real_watch_hooks();

// One tick's decision: true when the engine is to exit now.
bool should_exit(bool parent_alive, const std::string& busy_label, IdleClock::Clock::duration quiet,
                 std::chrono::milliseconds idle_exit);

// The body of the watch thread: loops until it exits the process (and returns after calling
// hooks.exit_process, which in the engine never returns). Never throws.
void watch_parent(std::int64_t pid, Api& api, const IdleClock& idle, WatchTiming timing,
                  const WatchHooks& hooks) noexcept;

}  // namespace vl_cep_engine
