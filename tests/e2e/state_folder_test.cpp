// The state folder seen from outside: what a killed engine left there, what a start finds in
// state.json, and who may read what the engine creates there.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process_info.h"
#include "tests/support/deadline.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"
#include "text/path_utf8.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl_test::ChildProcess;
using vl_test::StartedEngine;

class StateFolder : public ::testing::Test {
 protected:
  fs::path state_dir() { return vl_test::engine_state_dir(home_.path()); }
  vl_test::TempFolder home_;
};

TEST_F(StateFolder, AStartRemovesWhatKilledWritersLeftAndKeepsWhatRunningOnesWrite) {
  // The process id of an engine that has ended.
  std::int64_t gone = 0;
  {
    ChildProcess ended(vl_test::engine_program(), vl_test::engine_options(home_.path(), {"--help"}));
    ASSERT_EQ(ended.wait(vl_test::TEST_WAIT), 0);
    gone = ended.pid();
  }
  const std::string copy = R"({"token": "protected token", "email": "a@b.c"})";
  const std::string g = std::to_string(gone);
  const std::string stale[] = {"state.json.tmp-" + g + "-1", "state.json.tmp-" + g + "-7",
                               "engine.json.tmp-" + g + "-1", "ready.txt.tmp-" + g + "-2"};
  // This test program runs, so its temporaries may be in the middle of their write.
  const std::string running = "state.json.tmp-" + std::to_string(vl_platform::process_info::own_pid()) + "-1";
  for (const auto& name : stale) vl_test::write_file(state_dir() / name, copy);
  vl_test::write_file(state_dir() / running, copy);
  vl_test::write_file(state_dir() / "state.json", copy);

  StartedEngine engine(home_.path(), {"--token", "t", "--ready-file", vl_text::utf8_of(state_dir() / "ready.txt")});
  ASSERT_NE(engine.port(), 0) << engine.process().stderr_text();
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(state_dir() / name)) << name;
  EXPECT_TRUE(fs::exists(state_dir() / running));
  EXPECT_EQ(vl_test::read_file(state_dir() / "state.json"), copy);
  EXPECT_EQ(vl_test::read_file(state_dir() / "ready.txt"), std::to_string(engine.port()));
}

// Valid JSON whose numbers a double cannot hold: read as a browser's JSON.parse reads them
// (infinities and zeros), written back as null and as the zero.
const std::string kHuge = "{\"zoom\": 1e400, \"tiny\": -1e-400, \"long\": " + std::string(401, '9') + "}";
constexpr const char* kWritten = R"({"zoom": null, "tiny": -0.0, "long": null})";

TEST_F(StateFolder, NumbersBeyondTheRangeOfADoubleAreReadInARequest) {
  StartedEngine engine(home_.path(), {"--token", "t"});
  ASSERT_NE(engine.port(), 0);
  auto saved = vl_test::call(engine.port(), "t", "save_prefs", "[" + kHuge + "]");
  EXPECT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, R"({"result": {"ok": true}})");
  EXPECT_EQ(vl_test::read_file(state_dir() / "state.json"), std::string(R"({"prefs": )") + kWritten + "}");
  auto boot = vl_test::call(engine.port(), "t", "bootstrap");
  EXPECT_NE(boot.body.find(std::string(R"("prefs": )") + kWritten + ", "), std::string::npos) << boot.body;
}

TEST_F(StateFolder, NumbersBeyondTheRangeOfADoubleInTheStateFileKeepTheEmail) {
  vl_test::write_file(state_dir() / "state.json", R"({"token": "", "email": "a@b.c", "prefs": )" + kHuge + "}");
  StartedEngine engine(home_.path(), {"--token", "t"});
  ASSERT_NE(engine.port(), 0);
  auto boot = nlohmann::ordered_json::parse(vl_test::call(engine.port(), "t", "bootstrap").body);
  EXPECT_EQ(boot["result"]["email"], "a@b.c");
  EXPECT_EQ(boot["result"]["prefs"].dump(), R"({"zoom":null,"tiny":-0.0,"long":null})");
  // The next save keeps what was there.
  vl_test::call(engine.port(), "t", "save_prefs", R"([{"tab": 2}])");
  EXPECT_EQ(vl_test::read_file(state_dir() / "state.json"),
            R"({"token": "", "email": "a@b.c", "prefs": {"tab": 2}})");
}

#ifndef _WIN32
TEST_F(StateFolder, OnlyTheOwnerMayEnterTheFolderOrReadTheLog) {
  const mode_t old_umask = ::umask(022);  // the engine inherits the usual umask
  StartedEngine engine(home_.path(), {"--token", "t"});
  ::umask(old_umask);
  ASSERT_NE(engine.port(), 0);
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  EXPECT_EQ(mode_of(state_dir()), 0700u);
  EXPECT_EQ(mode_of(state_dir() / "engine.log"), 0600u);
  EXPECT_EQ(mode_of(state_dir() / "engine.json"), 0600u);
}
#endif

}  // namespace
