// Font generation: the safe file name, and the font job from the panel's call to the TTF in the
// results folder. Captures go through the real bridge into the simulated Illustrator; the web
// service is a fake that answers what each case needs.

#include "engine/fonts.h"
#include "engine/api_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "engine/api.h"
#include "engine/api_test_peer.h"
#include "engine/fake_job_service.h"
#include "engine/errors.h"
#include "engine/result_files.h"
#include "engine/wire.h"
#include "platform/paths.h"
#include "standins/illustrator/testing.h"
#include "tests/support/temp_folder.h"
#include "upscaler/sizes.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;

const std::string ELLIPSIS = "\xE2\x80\xA6";

TEST(SafeFontFileNameTest, KeepsOnlyCharactersWithoutAMeaningInAPath) {
  struct Case {
    const char* name;
    const char* safe;
  };
  const Case cases[] = {
      {"My Font 2", "My_Font_2"},
      {"\xC3\x9Cn\xC3\xAF" "code/Name", "_n_code_Name"},  // Ünïcode/Name
      {"Retro-Sans_v1.2", "Retro-Sans_v1.2"},
      {"  //\\\\ :*?\"<>|  ", "_"},
      {"\xE2\x86\x92\xE2\x80\xA6", "_"},
      {"..\\..\\evil", ".._.._evil"},
      {"C:\\Windows\\fonts", "C_Windows_fonts"},
      {"", "custom-font"},
  };
  for (const Case& c : cases) EXPECT_EQ(safe_font_file_name(c.name), c.safe) << c.name;
}

// A name that fits stays as it is; a device name of Windows before the first dot gets a "_";
// a name too long for its room is cut at its end, never below one character.
TEST(SafeFontFileNameTest, NeverADeviceNameAndNeverLongerThanItsRoom) {
  const std::size_t any = std::string::npos;
  struct Case {
    std::string name;
    std::size_t room;
    std::string safe;
  };
  const Case cases[] = {
      {"CON.old", any, "CON_.old"},
      {"nul.x", any, "nul_.x"},
      {"Com1.ttf", any, "Com1_.ttf"},
      {"LPT9.a.b", any, "LPT9_.a.b"},
      {"aux.", any, "aux_."},
      {"PRN.Bold", any, "PRN_.Bold"},
      {"com0.x", any, "com0_.x"},
      {"CON .x", any, "CON_.x"},        // the blank is a "_" already: no device
      {"CON", any, "CON"},              // the stamp follows: "CON-<stamp>.ttf"
      {"COM10.x", any, "COM10.x"},
      {"CONSOLE.x", any, "CONSOLE.x"},
      {"AUX Font.v2", any, "AUX_Font.v2"},
      {".CON", any, ".CON"},
      {"My Font 2", 9, "My_Font_2"},
      {"My Font 2", 4, "My_F"},
      {std::string(300, 'A'), 235, std::string(235, 'A')},
      {std::string(300, 'A') + "Ã", 235, std::string(235, 'A')},
      {"Ã" + std::string(300, 'A'), 235, "_" + std::string(234, 'A')},
      {"CON.old", 4, "CON_"},
      {"CON.old", 3, "CON"},
      {"", 5, "custo"},
      {"abc", 0, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20) + " in " + std::to_string(c.room));
    EXPECT_EQ(safe_font_file_name(c.name, c.room), c.safe);
  }
}

// The room of a safe name: the file name within 255 units, the whole path within the
// platform's limit, and at least one character.
TEST(FontFileNameRoomTest, TheNameAndThePathFit) {
  const std::size_t longest = vl_platform::paths::longest_path();
  const fs::path root = fs::absolute(fs::path("/"));
  struct Case {
    fs::path folder;
    std::size_t tail;
  };
  const std::size_t deep = longest - 100;
  const Case cases[] = {
      {root / "results", 20},
      {root / std::string(deep - root.native().size(), 'd'), 20},
      {root / std::string(deep - root.native().size(), 'd'), 98},
      {root / std::string(longest + 10, 'd'), 20},
      {root, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder.native().size());
    const std::size_t before_name = c.folder.native().size() + (c.folder == root ? 0 : 1);
    const std::size_t path_room = longest > before_name ? longest - before_name : 0;
    const std::size_t name_room = std::min<std::size_t>(255, path_room);
    const std::size_t want = name_room > c.tail ? name_room - c.tail : 1;
    EXPECT_EQ(font_file_name_room(c.folder, c.tail), want);
    if (want > 1) EXPECT_LE(before_name + want + c.tail, longest);
  }
  EXPECT_EQ(font_file_name_room(root / "results", 20), std::min<std::size_t>(235, longest - root.native().size() - 8 - 20));
  EXPECT_EQ(font_file_name_room(root / std::string(longest + 10, 'd'), 20), 1u);
}

class FontJobTest : public ::testing::Test {
 protected:
  FontJobTest() : api_(files(), seams()) {
    api_.client().set_token(std::string("session"));
    font_.bytes = std::string("\0\1\0\0ttf", 7);
    font_.font_name = "My Font 2";
    font_.charged = 5;
  }

  ApiSeams seams() {
    auto s = std::make_shared<FakeJobService>();
    s->on_generate_font = [this](const fs::path& image, const vl_client::StatusFn& say) {
      sent_.push_back(image);
      sent_sizes_.push_back(local_upscale::png_size(image));
      say("Uploading image" + ELLIPSIS);
      say("Font ready.");
      if (fail_) throw vl_client::VLError("The font job failed.");
      return font_;
    };
    ApiSeams seams;
    seams.job_service = s;
    seams.refresh_after_job = [this] { return refresh_; };
    return seams;
  }

  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }


  std::vector<std::string> run_to_end(const Value& params) {
    EXPECT_EQ(to_wire(api_.font_generate(params)), R"({"ok": true})");
    std::vector<std::string> lines;
    done_ = testing::poll_until_done(api_, lines);
    return lines;
  }

  std::vector<std::string> result_names() {
    std::vector<std::string> names;
    if (!fs::exists(dir_ / "results")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "results")) names.push_back(vl_text::utf8_of(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  vl_test::TempFolder dir_;
  Api api_;
  // Made reachable on the worker thread, where the job's automation calls run.
  testing::SimulatedIllustrator sim_{api_};
  std::vector<fs::path> sent_;
  std::vector<std::pair<std::int64_t, std::int64_t>> sent_sizes_;
  vl_client::FontResult font_;
  bool fail_ = false;
  Value refresh_ = Value{{"ok", true}, {"account", {{"email", "ann@example.com"}, {"credits", 95}}}};
  Value done_;
};

// A 10 x 10 pt square, selected: 10 pixels wide at 72 ppi.
Value square_document() {
  return one_document({{{"id", 1}, {"kind", "rect"}, {"bounds", {10, 20, 20, 10}}, {"fill", "#202020"}}}, {1});
}

TEST_F(FontJobTest, AFontFromTheSelection) {
  SceneFile scene(square_document());
  auto lines = run_to_end(nullptr);

  auto names = result_names();
  ASSERT_EQ(names.size(), 2u) << to_wire(Value(names));
  // "font-generation-<stamp>-input.png" and "My_Font_2-<stamp>.ttf", with one stamp.
  const std::string stamp = names[1].substr(std::string("font-generation-").size(), 15);
  EXPECT_EQ(names[1], "font-generation-" + stamp + "-input.png");
  EXPECT_EQ(names[0], "My_Font_2-" + stamp + ".ttf");
  const fs::path ttf = dir_ / "results" / names[0];
  EXPECT_EQ(vl_test::read_file(ttf), font_.bytes);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], dir_ / "results" / names[1]);
  EXPECT_EQ(sent_sizes_[0].first, 10);  // captured at 72 ppi

  EXPECT_EQ(lines, (std::vector<std::string>{"\xE2\x86\x92 Font Generation", "Capturing from Illustrator" + ELLIPSIS,
                                             "Uploading image" + ELLIPSIS, "Font ready.",
                                             "Done. Font saved: " + vl_text::utf8_of(ttf)}));
  // The name is reported as the service gave it, not as the file is named.
  EXPECT_EQ(to_wire(done_), to_wire(Value{{"ok", true},
                                          {"font", {{"path", vl_text::utf8_of(ttf)}, {"name", "My Font 2"}, {"charged", 5}}},
                                          {"account", {{"email", "ann@example.com"}, {"credits", 95}}}}));
}

TEST_F(FontJobTest, AFontFromAGivenFileSendsItWhereItLies) {
  SceneFile scene(one_document({}));  // nothing selected: the file alone is used
  const fs::path picture = dir_ / "lettering.png";
  sim_illustrator::testing::write_solid_png(picture, 30, 20, {0, 0, 0});
  const std::string before = vl_test::read_file(picture);

  auto lines = run_to_end(Value{{"path", "  " + vl_text::utf8_of(picture) + "\n"}});
  ASSERT_EQ(done_["ok"], true) << to_wire(done_);
  ASSERT_EQ(sent_.size(), 1u);
  EXPECT_EQ(sent_[0], picture);
  EXPECT_EQ(vl_test::read_file(picture), before);
  auto names = result_names();
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(names[0].rfind("My_Font_2-", 0), 0u);
  EXPECT_EQ(lines[1], "Uploading image" + ELLIPSIS);
}

TEST_F(FontJobTest, TwoRunsBegunInOneSecondKeepTwoSetsOfFiles) {
  SceneFile scene(square_document());
  std::time_t second = 1714000000;
  ApiTestPeer::change_seams(api_, [second](ApiSeams& s) { s.stamp_clock = [second] { return second; }; });
  const std::string stamp = result_stamp(second);
  const fs::path picture = dir_ / "lettering.png";
  sim_illustrator::testing::write_solid_png(picture, 30, 20, {0, 0, 0});

  // Three runs of one font name: two from the selection, at 72 and at 144 ppi, and one from a
  // given file; each font holds other bytes.
  const Value params[] = {Value{{"ppi", 72}}, Value{{"ppi", 144}}, Value{{"path", vl_text::utf8_of(picture)}}};
  std::vector<fs::path> fonts;
  for (int run = 0; run < 3; ++run) {
    font_.bytes = "font of run " + std::to_string(run);
    run_to_end(params[run]);
    ASSERT_EQ(done_["ok"], true) << to_wire(done_);
    fonts.push_back(vl_text::path_from_utf8(done_["font"]["path"].get<std::string>()));
  }

  const fs::path results = dir_ / "results";
  EXPECT_EQ(fonts, (std::vector<fs::path>{results / ("My_Font_2-" + stamp + ".ttf"),
                                          results / ("My_Font_2-" + stamp + "-2.ttf"),
                                          results / ("My_Font_2-" + stamp + "-3.ttf")}));
  for (int run = 0; run < 3; ++run) EXPECT_EQ(vl_test::read_file(fonts[run]), "font of run " + std::to_string(run));
  ASSERT_EQ(sent_.size(), 3u);
  EXPECT_EQ(sent_[0], results / ("font-generation-" + stamp + "-input.png"));
  EXPECT_EQ(sent_[1], results / ("font-generation-" + stamp + "-2-input.png"));
  EXPECT_EQ(local_upscale::png_size(sent_[0]).first, 10);
  EXPECT_EQ(local_upscale::png_size(sent_[1]).first, 20);
  EXPECT_EQ(result_names().size(), 5u);
}

TEST_F(FontJobTest, AFontLeavesTheFontOfAnEarlierEngineOfTheSameSecondAlone) {
  SceneFile scene(one_document({}));
  std::time_t second = 1714000000;
  ApiTestPeer::change_seams(api_, [second](ApiSeams& s) { s.stamp_clock = [second] { return second; }; });
  const std::string stamp = result_stamp(second);
  // An engine that ran before this one, in the same second, made a font of the same name from
  // a given file: its font is the only file of its run.
  const fs::path earlier = dir_ / "results" / ("My_Font_2-" + stamp + ".ttf");
  vl_test::write_file(earlier, "the earlier font");
  const fs::path picture = dir_ / "lettering.png";
  sim_illustrator::testing::write_solid_png(picture, 30, 20, {0, 0, 0});

  run_to_end(Value{{"path", vl_text::utf8_of(picture)}});
  ASSERT_EQ(done_["ok"], true) << to_wire(done_);
  EXPECT_EQ(done_["font"]["path"], vl_text::utf8_of(dir_ / "results" / ("My_Font_2-" + stamp + "-2.ttf")));
  EXPECT_EQ(vl_test::read_file(earlier), "the earlier font");
}

// A font whose name cannot be a file name as it stands is saved all the same: the name is cut
// so that the file fits, and never names a device of Windows.
TEST_F(FontJobTest, NamesThatCannotBeFileNamesStillSaveTheFont) {
  SceneFile scene(one_document({}));
  std::time_t second = 1714000000;
  ApiTestPeer::change_seams(api_, [second](ApiSeams& s) { s.stamp_clock = [second] { return second; }; });
  const fs::path picture = dir_ / "lettering.png";
  sim_illustrator::testing::write_solid_png(picture, 30, 20, {0, 0, 0});
  const fs::path results = dir_ / "results";
  const std::size_t longest = vl_platform::paths::longest_path();

  struct Case {
    std::string name;
    std::string safe;  // empty: the name's own letters, as many as fit
  };
  const Case cases[] = {
      {std::string(235, 'L'), ""},
      {std::string(400, 'W'), ""},
      {std::string(120, 'A') + "ð" + std::string(200, 'B'), ""},
      {"CON.old", "CON_.old"},
      {"nul.regular", "nul_.regular"},
      {"COM1.Bold", "COM1_.Bold"},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    font_.font_name = c.name;
    font_.bytes = "font " + std::to_string(run++);
    run_to_end(Value{{"path", vl_text::utf8_of(picture)}});
    ASSERT_EQ(done_["ok"], true) << to_wire(done_);
    const fs::path file = vl_text::path_from_utf8(done_["font"]["path"].get<std::string>());
    EXPECT_EQ(vl_test::read_file(file), font_.bytes);
    EXPECT_EQ(done_["font"]["name"], c.name);
    const std::string name = vl_text::utf8_of(file.filename());
    const std::string stamp = result_stamp(second);
    ASSERT_GT(name.size(), stamp.size() + 5);
    const std::string tail = name.substr(name.find("-" + stamp));
    const std::string safe = name.substr(0, name.size() - tail.size());
    EXPECT_LE(file.filename().native().size(), 255u);
    EXPECT_LE(fs::absolute(file).native().size(), longest);
    if (!c.safe.empty()) {
      EXPECT_EQ(safe, c.safe);
    } else {
      const std::size_t room =
          std::min<std::size_t>(255, longest - fs::absolute(results).native().size() - 1) - tail.size();
      EXPECT_EQ(safe, safe_font_file_name(c.name).substr(0, room));
    }
  }
}

TEST_F(FontJobTest, RequestsThatQueueNothing) {
  SceneFile scene(square_document());
  vl_test::write_file(dir_ / "folder" / "inside.png", "x");
  for (const Value& params : {Value{{"path", vl_text::utf8_of(dir_ / "folder")}}, Value{{"path", vl_text::utf8_of(dir_ / "missing.png")}}}) {
    EXPECT_EQ(to_wire(api_.font_generate(params)), R"({"ok": false, "message": "That image file was not found."})");
  }
  EXPECT_THROW(api_.font_generate(Value{{"ppi", "high"}}), RequestRefused);
  EXPECT_THROW(api_.font_generate(Value::array({1})), std::invalid_argument);
  EXPECT_EQ(api_._busy_label(), "");
  EXPECT_TRUE(result_names().empty());

  // While another job is busy, the busy refusal.
  std::promise<void> release;
  auto released = release.get_future().share();
  ApiTestPeer::submit(api_, "Vellora 1", [released] {
    released.wait();
    return Value();
  });
  EXPECT_EQ(to_wire(api_.font_generate(nullptr)), R"({"ok": false, "message": "Vellora 1 is still running."})");
  release.set_value();
  ASSERT_TRUE(testing::wait_idle(api_));

  api_.client().sign_out();
  EXPECT_THROW(api_.font_generate(nullptr), SignInRequired);
}

TEST_F(FontJobTest, ResolutionIsClampedAndBlankPathsCapture) {
  SceneFile scene(square_document());
  struct Case {
    Value params;
    std::int64_t width;
  } cases[] = {{Value{{"ppi", 10}}, 5}, {Value{{"ppi", 3000}}, 166}, {Value{{"path", "   "}, {"ppi", 144.9}}, 20}};
  for (const auto& c : cases) {
    sent_sizes_.clear();
    run_to_end(c.params);
    ASSERT_EQ(sent_sizes_.size(), 1u);
    EXPECT_EQ(sent_sizes_[0].first, c.width) << to_wire(c.params);
  }
}

TEST_F(FontJobTest, FailuresAndAFailedRefresh) {
  SceneFile scene(square_document());
  fail_ = true;
  auto lines = run_to_end(nullptr);
  EXPECT_EQ(to_wire(done_), R"({"ok": false, "error": "The font job failed."})");
  EXPECT_EQ(lines.back(), "Failed: The font job failed.");
  for (const auto& name : result_names()) EXPECT_EQ(name.find(".ttf"), std::string::npos) << name;

  // The font is kept although the balance could not be read.
  fail_ = false;
  refresh_ = Value{{"ok", false}, {"message", "Could not reach the Vellora server."}};
  run_to_end(nullptr);
  EXPECT_EQ(done_["ok"], true);
  EXPECT_TRUE(done_["account"].is_null());
  EXPECT_TRUE(fs::exists(vl_text::path_from_utf8(done_["font"]["path"].get<std::string>())));

  // A name with nothing to keep still gives a file name.
  font_.font_name = "\xE2\x86\x92";
  run_to_end(nullptr);
  EXPECT_EQ(vl_text::utf8_of(vl_text::path_from_utf8(done_["font"]["path"].get<std::string>()).filename()).rfind("_-", 0), 0u);
  EXPECT_EQ(done_["font"]["name"], "\xE2\x86\x92");
}

}  // namespace
}  // namespace vl_cep_engine
