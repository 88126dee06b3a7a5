// The engine process seen from outside, as the panel sees it: its command line, its ready
// announcements and files, its exit codes, the idle exit once the panel is gone, and the
// loopback protocol over a real connection.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "text/path_utf8.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl_test::ChildProcess;
using vl_test::StartedEngine;

class EngineProcess : public ::testing::Test {
 protected:
  fs::path state_dir() { return vl_test::engine_state_dir(home_.path()); }
  std::string log_text() { return vl_test::read_file(state_dir() / "engine.log"); }
  std::unique_ptr<ChildProcess> start(std::vector<std::string> args,
                                      std::map<std::string, std::string> env = {}, bool with_stdout = true) {
    auto options = vl_test::engine_options(home_.path(), std::move(args), std::move(env));
    options.with_stdout = with_stdout;
    return std::make_unique<ChildProcess>(vl_test::engine_program(), options);
  }
  vl_test::TempFolder home_;
};

TEST_F(EngineProcess, PortZeroIsTheBoundPortEverywhere) {
  fs::path ready = home_ / "ready.txt";
  StartedEngine engine(home_.path(), {"--token", "t0k", "--port", "0", "--ready-file", vl_text::utf8_of(ready)});
  ASSERT_NE(engine.port(), 0) << engine.process().stderr_text();
  const std::string port = std::to_string(engine.port());

  EXPECT_EQ(vl_test::read_file(ready), port);
  EXPECT_EQ(vl_test::read_file(state_dir() / "engine.json"),
            "{\"port\": " + port + ", \"token\": \"t0k\", \"pid\": " + std::to_string(engine.process().pid()) + "}");
  EXPECT_NE(log_text().find("  engine up on 127.0.0.1:" + port + " (parent -)\r\n"), std::string::npos) << log_text();

  auto r = vl_test::call(engine.port(), "t0k", "poll");
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_EQ(r.body, R"({"result": {"lines": [], "busy": "", "done": null, "quote": null}})");
  // Without a parent pid the engine does not end by itself.
  EXPECT_FALSE(engine.process().wait(200ms));
}

TEST_F(EngineProcess, ThePanelsPreferencesPersistAndConcurrentSavesLeaveAWholeFile) {
  vl_test::write_file(state_dir() / "state.json", R"({"token": "", "email": "a@b.c", "later": {"x": 1}})");
  StartedEngine engine(home_.path(), {"--token", "t"});
  ASSERT_NE(engine.port(), 0);
  std::vector<std::future<vl_test::HttpReply>> saves;
  for (int i = 0; i < 12; ++i) {
    saves.push_back(std::async(std::launch::async, [&engine, i] {
      return vl_test::call(engine.port(), "t", "save_prefs", "[{\"tab\": " + std::to_string(i) + "}]");
    }));
  }
  for (auto& s : saves) EXPECT_EQ(s.get().body, R"({"result": {"ok": true}})");
  std::string state = vl_test::read_file(state_dir() / "state.json");
  // The other keys survive in place and prefs holds one whole saved object.
  ASSERT_EQ(state.rfind(R"({"token": "", "email": "a@b.c", "later": {"x": 1}, "prefs": {"tab": )", 0), 0u) << state;
  EXPECT_EQ(state.substr(state.size() - 2), "}}");

  // Non-ASCII goes out as escapes, and a nested object replaces the old one whole.
  vl_test::call(engine.port(), "t", "save_prefs", "[{\"name\": \"\xE2\x86\x92\"}]");
  EXPECT_NE(vl_test::read_file(state_dir() / "state.json").find(R"("prefs": {"name": "\u2192"}})"), std::string::npos);
}

TEST_F(EngineProcess, ExitsOnceThePanelIsGoneAndTheEngineWasQuiet) {
  // The "panel" is a real process that ends when the test kills it: a second engine.
  vl_test::TempFolder panel_home;
  StartedEngine panel(panel_home.path(), {"--token", "p"});
  ASSERT_NE(panel.port(), 0);

  const auto idle_exit = 1500ms;
  StartedEngine engine(home_.path(), {"--token", "t", "--parent-pid", std::to_string(panel.process().pid())},
                       {{"VL_ENGINE_TEST_IDLE_EXIT_MS", std::to_string(idle_exit.count())},
                        {"VL_ENGINE_TEST_WATCH_PERIOD_MS", "100"}});
  ASSERT_NE(engine.port(), 0);
  EXPECT_NE(log_text().find(" (parent " + std::to_string(panel.process().pid()) + ")\r\n"), std::string::npos);

  // While the panel lives the engine stays, however quiet.
  EXPECT_FALSE(engine.process().wait(idle_exit + 500ms));

  // A POST, even a refused one, restarts the quiet period; GETs do not.
  EXPECT_EQ(vl_test::post(engine.port(), "wrong", "{}").status, 403);
  auto last_post = std::chrono::steady_clock::now();
  panel.process().kill();
  std::optional<int> code;
  ASSERT_TRUE(vl_test::wait_until(
      [&] {
        if ((code = engine.process().wait(100ms))) return true;
        vl_test::send_raw(engine.port(), "GET / HTTP/1.0\r\n\r\n", {.timeout = 1s});
        return false;
      },
      "the engine to exit", 0ms));
  EXPECT_GE(std::chrono::steady_clock::now() - last_post, idle_exit);
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(fs::exists(state_dir() / "engine.json"));
  std::string log = log_text();
  std::string last_entry = "  panel process " + std::to_string(panel.process().pid()) +
                           " is gone and no job is running; exiting\r\n";
  ASSERT_GE(log.size(), last_entry.size());
  EXPECT_EQ(log.substr(log.size() - last_entry.size()), last_entry) << log;
}

TEST_F(EngineProcess, APortThatCannotBeBoundTakesTheCrashPath) {
  StartedEngine first(home_.path(), {"--token", "t"});
  ASSERT_NE(first.port(), 0);
  std::string engine_file = vl_test::read_file(state_dir() / "engine.json");

  for (std::string port : {std::to_string(first.port()), std::string("70000")}) {
    fs::path ready = home_ / ("ready-" + port);
    auto second = start({"--token", "t", "--port", port, "--ready-file", vl_text::utf8_of(ready)});
    EXPECT_EQ(second->wait(vl_test::TEST_WAIT), 1) << port;
    EXPECT_EQ(second->stdout_text(), "") << "no ready line";
    EXPECT_FALSE(fs::exists(ready));
    // This start wrote no engine file: the first engine's is untouched.
    EXPECT_EQ(vl_test::read_file(state_dir() / "engine.json"), engine_file);
  }
  // Each crash is one entry whose trace follows on lines of its own, all ending in CR LF.
  std::string log = log_text();
  std::size_t at = 0, crashes = 0;
  while ((at = log.find("  engine crashed:\r\n", at)) != std::string::npos) ++crashes, ++at;
  EXPECT_EQ(crashes, 2u) << log;
  EXPECT_NE(log.find("PortOutOfRange: bind(): port must be 0-65535, not 70000\r\n"), std::string::npos) << log;
  for (std::size_t i = 0; i < log.size(); ++i) {
    if (log[i] == '\n') {
      EXPECT_EQ(log[i - 1], '\r') << "at byte " << i;
    }
  }
}

TEST_F(EngineProcess, CommandLineErrorsExit2BeforeAnythingIsWritten) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"--port", "0"}, {"--token", "t", "--port", "abc"}, {"--token", "t", "stray"}}) {
    auto engine = start(args);
    EXPECT_EQ(engine->wait(vl_test::TEST_WAIT), 2);
    EXPECT_NE(engine->stderr_text().find("--token"), std::string::npos) << "the usage is on stderr";
    EXPECT_EQ(engine->stdout_text(), "");
  }
  // Only the results folder exists: no log, no engine file.
  EXPECT_FALSE(fs::exists(state_dir()));

  auto help = start({"--help"});
  EXPECT_EQ(help->wait(vl_test::TEST_WAIT), 0);
  EXPECT_NE(help->stdout_text().find("--ready-file"), std::string::npos);
}

TEST_F(EngineProcess, ServesWithoutAReadyFileFolderOrAStandardOutput) {
  StartedEngine engine(home_.path(), {"--token", "t", "--ready-file", vl_text::utf8_of(home_ / "missing" / "ready")});
  ASSERT_NE(engine.port(), 0);
  EXPECT_FALSE(fs::exists(home_ / "missing"));
  EXPECT_EQ(vl_test::call(engine.port(), "t", "poll").status, 200);

  vl_test::TempFolder other;
  fs::path ready = other / "ready";
  auto blind = std::make_unique<ChildProcess>(
      vl_test::engine_program(),
      [&] {
        auto o = vl_test::engine_options(other.path(), {"--token", "t", "--ready-file", vl_text::utf8_of(ready)});
        o.with_stdout = false;
        return o;
      }());
  vl_test::wait_until([&] { return !vl_test::read_file(ready).empty(); }, "the ready file", 10ms);
  int port = std::atoi(vl_test::read_file(ready).c_str());
  ASSERT_GT(port, 0);
  EXPECT_EQ(vl_test::call(port, "t", "poll").status, 200);
}

TEST_F(EngineProcess, AnEmptyLocalAppDataMeansTheHomeFolder) {
  StartedEngine engine(home_.path(), {"--token", "t"}, {{"LOCALAPPDATA", ""}});
  ASSERT_NE(engine.port(), 0);
  EXPECT_TRUE(fs::exists(home_ / "VelloraIllustratorCEP" / "engine.json"));
}

#ifndef _WIN32
// On Windows the Documents folder comes from the shell, which a test cannot point elsewhere.
TEST_F(EngineProcess, ResultsFolderFallsBackAndItsAbsenceStopsTheEngine) {
  // Documents/vellora is a file: the results go into the state folder.
  vl_test::write_file(home_ / "Documents" / "vellora", "in the way");
  {
    StartedEngine engine(home_.path(), {"--token", "t"});
    ASSERT_NE(engine.port(), 0);
    EXPECT_TRUE(fs::is_directory(state_dir() / "results"));
  }
  // And when the state folder cannot hold one either, the engine stops at load.
  vl_test::TempFolder bare;
  vl_test::write_file(bare / "Documents" / "vellora", "in the way");
  vl_test::write_file(bare / "AppData" / "Local", "in the way");
  auto engine = std::make_unique<ChildProcess>(vl_test::engine_program(),
                                               vl_test::engine_options(bare.path(), {"--token", "t"}));
  EXPECT_EQ(engine->wait(vl_test::TEST_WAIT), 1);
  EXPECT_EQ(engine->stderr_text(), "No writable folder for results.\n");
  EXPECT_EQ(engine->stdout_text(), "");
}
#endif

}  // namespace
