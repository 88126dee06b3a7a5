#include "engine/parent_watch.h"

#include <gtest/gtest.h>

#include "engine/api.h"
#include "tests/support/temp_folder.h"

namespace vl_cep_engine {
namespace {

using namespace std::chrono_literals;

TEST(ParentWatch, DecidesOnTheParentTheUserJobAndTheQuiet) {
  struct Case {
    bool alive;
    std::string busy;
    IdleClock::Clock::duration quiet;
    bool exits;
  };
  const Case cases[] = {
      {true, "", 60s, false},       {false, "Upscale", 60s, false}, {false, "", 19999ms, false},
      {false, "", 20s, true},       {false, "", 60s, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(should_exit(c.alive, c.busy, c.quiet, IDLE_EXIT), c.exits)
        << c.alive << " '" << c.busy << "' " << c.quiet.count();
  }
}

// The watch's loop with a fake clock: each sleep moves time on by one period.
TEST(ParentWatch, ExitsOnTheFirstTickAfterTheQuietPeriodAndDeletesTheEngineFile) {
  vl_test::TempFolder dir;
  EngineFiles files = state_files_under(dir.path());
  Api api(files);
  vl_test::write_file(files.engine_file, "{}");

  IdleClock::Clock::time_point now{};
  IdleClock idle([&now] { return now; });
  int ticks = 0;
  int exits = 0;
  int alive_until_tick = 3;
  WatchHooks hooks;
  hooks.sleep = [&](std::chrono::milliseconds d) {
    now += d;
    ++ticks;
    // A POST at the third tick restarts the quiet period.
    if (ticks == 3) idle.touch();
  };
  hooks.parent_alive = [&](std::int64_t pid) {
    EXPECT_EQ(pid, 4242);
    return ticks < alive_until_tick;
  };
  hooks.exit_process = [&] { ++exits; };

  watch_parent(4242, api, idle, WatchTiming{}, hooks);
  // Parent gone from tick 3 (6 s); the POST at tick 3 means 20 s of quiet at tick 13 (26 s).
  EXPECT_EQ(ticks, 13);
  EXPECT_EQ(exits, 1);
  EXPECT_FALSE(std::filesystem::exists(files.engine_file));
  std::string log = vl_test::read_file(files.log_file);
  EXPECT_NE(log.find("  panel process 4242 is gone and no job is running; exiting\r\n"), std::string::npos);
}

}  // namespace
}  // namespace vl_cep_engine
