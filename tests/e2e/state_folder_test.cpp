// The state folder seen from outside: what a start finds in state.json, and who may read what
// the engine creates there.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using vl_test::StartedEngine;

class StateFolder : public ::testing::Test {
 protected:
  fs::path state_dir() { return vl_test::engine_state_dir(home_.path()); }
  vl_test::TempFolder home_;
};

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
