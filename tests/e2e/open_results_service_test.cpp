// Opening results through /call, with the engine's shell opener replaced by a recorder: what
// reaches the shell, and that a path outside the results folder never does.

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "text/path_utf8.h"

namespace vl_e2e {
namespace {

constexpr const char* kOk = R"({"result": {"ok": true}})";
constexpr const char* kRefused = R"({"result": {"ok": false, "message": "Not a Vellora result file."}})";

TEST(OpenResults, OnlyFilesThatEndUpInsideTheResultsFolderReachTheShell) {
  E2E world;
  Engine& engine = world.start_engine();
  world.sign_in(engine);
  const fs::path results = engine.result("bootstrap")["resultDir"].get<std::string>();
  ASSERT_EQ(fs::canonical(results), fs::canonical(engine.result_dir()));

  vl_test::write_file(results / "fonts" / "My_Font-20250101-120000.ttf", "ttf");
  vl_test::write_file(world.home() / "private.txt", "not a result");
  // A sibling folder whose name begins with the results folder's name.
  vl_test::write_file(fs::path(vl_text::utf8_of(results) + "-archive") / "old.png", "png");
  fs::create_symlink(world.home() / "private.txt", results / "leak.png");
  fs::create_symlink(results / "fonts", world.home() / "fonts-shortcut");

  const std::pair<Json, const char*> cases[] = {
      {Json::array(), kRefused},  // the empty default: the engine's working folder
      {Json::array({""}), kRefused},
      {Json::array({vl_text::utf8_of(results / "leak.png")}), kRefused},
      {Json::array({vl_text::utf8_of(results) + "-archive/old.png"}), kRefused},
      {Json::array({vl_text::utf8_of(results)}), kRefused},
      {Json::array({vl_text::utf8_of(results / "missing.png")}), kRefused},
      {Json::array({vl_text::utf8_of(results / "fonts" / ".." / ".." / ".." / ".." / "private.txt")}), kRefused},
      {Json::array({vl_text::utf8_of(results / "fonts" / "My_Font-20250101-120000.ttf")}), kOk},
      {Json::array({vl_text::utf8_of(world.home() / "fonts-shortcut" / "My_Font-20250101-120000.ttf")}), kOk},
  };
  for (const auto& [args, answer] : cases) {
    EXPECT_EQ(engine.call("open_path", args).body, answer) << args.dump();
  }
  // Both accepted paths were handed over in their final form; nothing else was.
  const std::string font = vl_text::utf8_of(fs::canonical(results / "fonts" / "My_Font-20250101-120000.ttf"));
  EXPECT_EQ(world.shell().opened(), (std::vector<std::string>{font, font}));
}

TEST(OpenResults, TheFolderOpensWithoutSignInAndAFileNeedsIt) {
  E2E world;
  Engine& engine = world.start_engine();
  EXPECT_EQ(engine.call("open_results").body, kOk);
  EXPECT_EQ(engine.call("open_path", Json::array({vl_text::utf8_of(engine.result_dir() / "a.png")})).body,
            R"({"result": {"ok": false, "locked": true, "message": "Sign in first."}})");
  EXPECT_EQ(world.shell().opened(), (std::vector<std::string>{vl_text::utf8_of(engine.result_dir())}));
}

TEST(OpenResults, AnOpenerThatFailsIsAnsweredWithItsMessage) {
  E2E world;
  EngineOptions options;
  options.environment["VL_SHELL_OPEN"] = vl_text::utf8_of(world.home() / "no-such-opener");
  Engine& engine = world.start_engine(options);
  Json answer = engine.result("open_results");
  EXPECT_EQ(answer["ok"], false);
  EXPECT_NE(answer["message"].get<std::string>().find("no-such-opener"), std::string::npos) << answer.dump();
}

}  // namespace
}  // namespace vl_e2e
