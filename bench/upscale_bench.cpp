// What the engine adds to an offline upscale: the same run of the installed (stand-in) offline
// engine, once through local_upscale::upscale with a progress function, and once started
// directly with posix_spawn and its standard error read to the end. The difference between the
// two is the engine's share; it must stay under 50 ms.
//
//   build/release/bin/upscale_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "upscaler/local_upscale.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Files {
  fs::path folder = fs::temp_directory_path() / "vl_upscale_bench";
  fs::path src = folder / "in.png";
  fs::path dst = folder / "out.png";
  Files() {
    fs::create_directories(folder);
    local_upscale::_tiny_png(src, 256);
  }
};

const Files& files() {
  static Files f;
  return f;
}

local_upscale::UpscaleOptions options() {
  local_upscale::UpscaleOptions o;
  o.scale = 2;
  o.tile = 32;  // 64 tiles, so 64 progress lines
  return o;
}

void BM_ThroughTheEngine(benchmark::State& state) {
  const Files& f = files();
  int calls = 0;
  auto o = options();
  o.on_progress = [&](int) { ++calls; };
  for (auto _ : state) {
    local_upscale::upscale(f.src, f.dst, o);
  }
  benchmark::DoNotOptimize(calls);
}

void BM_StartedDirectly(benchmark::State& state) {
  const Files& f = files();
  std::vector<std::string> args = {local_upscale::EXE.string()};
  for (auto& a : local_upscale::detail::command_line(local_upscale::installed(), f.src, f.dst,
                                                       options())) {
    args.push_back(a);
  }
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    int err[2];
    if (pipe(err) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addclose(&actions, err[0]);
    posix_spawn_file_actions_addchdir_np(&actions, local_upscale::UPSCALER_DIR.c_str());
    pid_t pid;
    posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(err[1]);
    char buffer[16384];
    while (read(err[0], buffer, sizeof buffer) > 0) {
    }
    close(err[0]);
    int status;
    waitpid(pid, &status, 0);
  }
}

BENCHMARK(BM_StartedDirectly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_ThroughTheEngine)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
