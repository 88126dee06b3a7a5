#include "engine/parent_watch.h"

#include <cstdlib>
#include <system_error>
#include <thread>

#include "engine/api.h"
#include "engine/command_line.h"
#include "platform/paths.h"
#include "platform/process_info.h"

namespace vl_cep_engine {
namespace {

std::chrono::milliseconds from_environment(const char* name, std::chrono::milliseconds fallback) {
  auto text = vl_platform::paths::env_text(name);
  if (!text) return fallback;
  auto value = parse_whole_number(*text);
  if (!value || *value <= 0) return fallback;
  return std::chrono::milliseconds(*value);
}

}  // namespace

WatchTiming watch_timing_from_environment() {
  WatchTiming t;
  t.idle_exit = from_environment("VL_ENGINE_TEST_IDLE_EXIT_MS", IDLE_EXIT);
  t.period = from_environment("VL_ENGINE_TEST_WATCH_PERIOD_MS", WATCH_PERIOD);
  return t;
}

WatchHooks real_watch_hooks() {
  WatchHooks h;
  h.parent_alive = [](std::int64_t pid) { return vl_platform::process_info::is_alive(pid); };
  h.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  h.exit_process = [] { std::_Exit(0); };
  return h;
}

bool should_exit(bool parent_alive, const std::string& busy_label, IdleClock::Clock::duration quiet,
                 std::chrono::milliseconds idle_exit) {
  return !parent_alive && busy_label.empty() && quiet >= idle_exit;
}

void watch_parent(std::int64_t pid, Api& api, const IdleClock& idle, WatchTiming timing,
                  const WatchHooks& hooks) noexcept {
  for (;;) {
    try {
      hooks.sleep(timing.period);
      bool alive = hooks.parent_alive(pid);
      if (alive) continue;
      if (!should_exit(alive, api._busy_label(), idle.quiet_for(), timing.idle_exit)) continue;
      api._log("panel process " + std::to_string(pid) + " is gone and no job is running; exiting");
      std::error_code ignored;
      std::filesystem::remove(api.files().engine_file, ignored);
      hooks.exit_process();
      return;
    } catch (...) {
      // A failed tick (out of memory) is retried on the next one.
    }
  }
}

}  // namespace vl_cep_engine
