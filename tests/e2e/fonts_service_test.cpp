// Font generation through /call, as the panel asks for it: the real engine process, the stand-in
// web service over HTTPS and the simulated Illustrator.

#include <gtest/gtest.h>

#include <fstream>

#include "tests/e2e/harness.h"
#include "text/path_utf8.h"

namespace vl_e2e {
namespace {

const std::string ELLIPSIS = "\xE2\x80\xA6";

// The bytes the stand-in serves as the font: the start of a TrueType file, then a tail.
const std::string TTF_BASE64 = "AAEAAAAKAIAAAwAgc3RhbmQtaW4gZm9udA==";
const std::string TTF("\x00\x01\x00\x00\x00\x0a\x00\x80\x00\x03\x00\x20stand-in font", 25);

class FontsE2E : public ::testing::Test {
 protected:
  FontsE2E() {
    const fs::path scene = world_.home() / "scene.json";
    Json square = {{"id", 1}, {"kind", "rect"}, {"bounds", Json::array({10, 60, 60, 10})}, {"fill", "#202020"}};
    Json doc = {{"name", "Lettering.ai"},
                {"artboards", Json::array({{{"name", "Artboard 1"}, {"rect", Json::array({0, 792, 612, 0})}}})},
                {"items", Json::array({square})},
                {"selection", Json::array({1})}};
    std::ofstream(scene, std::ios::binary) << Json{{"documents", Json::array({doc})}}.dump(2);
    EngineOptions options;
    options.environment["VL_SIM_ILLUSTRATOR_SCENE"] = vl_text::utf8_of(scene);
    engine_ = &world_.start_engine(options);
    world_.sign_in(*engine_);
  }

  std::vector<std::string> result_names() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(engine_->result_dir())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  Json font_uploads() { return world_.service().requests_to("POST", "/api/mixfont-generate"); }

  E2E world_;
  Engine* engine_ = nullptr;
};

TEST_F(FontsE2E, AFontFromTheSelection) {
  world_.service().plan_fonts({{"mode", "immediate"}, {"fontName", "My Font 2"}, {"charged", 5}, {"cost", 5},
                               {"ttfBase64", TTF_BASE64}});
  EXPECT_EQ(engine_->call("font_generate", Json::array({nullptr})).body, R"({"result": {"ok": true}})");
  Finished f = engine_->wait_done();
  ASSERT_EQ(f.done["ok"], true) << f.done.dump();

  const std::string path = f.done["font"]["path"];
  EXPECT_EQ(f.done.dump(), Json({{"ok", true},
                                 {"font", {{"path", path}, {"name", "My Font 2"}, {"charged", 5}}},
                                 {"account", {{"email", "ann@example.com"}, {"credits", 95}}}})
                               .dump());
  EXPECT_EQ(vl_test::read_file(path), TTF);
  auto names = result_names();
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].rfind("My_Font_2-", 0), 0u);
  EXPECT_EQ(names[1].rfind("font-generation-", 0), 0u);
  EXPECT_EQ(fs::path(path).filename().string(), names[0]);
  EXPECT_EQ(f.lines.front(), "\xE2\x86\x92 Font Generation");
  EXPECT_EQ(f.lines[1], "Capturing from Illustrator" + ELLIPSIS);
  EXPECT_EQ(f.lines.back(), "Done. Font saved: " + path);
  // The capture went up as a PNG.
  auto sent = font_uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["json"]["imageBase64"].get<std::string>().rfind("data:image/png;base64,", 0), 0u);
}

TEST_F(FontsE2E, AFontFromAGivenFileAndAPathThatIsAFolder) {
  const fs::path picture = world_.home() / "lettering.jpg";
  vl_test::write_file(picture, std::string("\xFF\xD8\xFF\xE0 not really a photo", 24));

  // A folder, or a file that is not there, is refused before anything is queued or sent.
  for (const fs::path& p : {world_.home(), world_.home() / "missing.png"}) {
    EXPECT_EQ(engine_->call("font_generate", Json::array({{{"path", vl_text::utf8_of(p)}}})).body,
              R"({"result": {"ok": false, "message": "That image file was not found."}})");
  }
  EXPECT_EQ(font_uploads().size(), 0u);

  world_.service().plan_fonts({{"mode", "immediate"}, {"fontName", "Hand/Drawn"}, {"ttfBase64", TTF_BASE64}});
  EXPECT_EQ(engine_->call("font_generate", Json::array({{{"path", " " + vl_text::utf8_of(picture) + " "}}})).body,
            R"({"result": {"ok": true}})");
  Finished f = engine_->wait_done();
  ASSERT_EQ(f.done["ok"], true) << f.done.dump();
  EXPECT_EQ(f.done["font"]["name"], "Hand/Drawn");
  EXPECT_EQ(fs::path(f.done["font"]["path"].get<std::string>()).filename().string().rfind("Hand_Drawn-", 0), 0u);
  // The file went up as it lies, with the type its name suggests; nothing was captured.
  EXPECT_EQ(f.lines[1].find("Capturing"), std::string::npos) << f.lines[1];
  auto names = result_names();
  ASSERT_EQ(names.size(), 1u);
  auto sent = font_uploads();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["json"]["imageBase64"].get<std::string>().rfind("data:image/jpeg;base64,", 0), 0u);
}

// Font names that cannot be file names as they stand still give the charged font a file.
TEST_F(FontsE2E, NamesThatCannotBeFileNamesStillSaveTheFont) {
  const fs::path picture = world_.home() / "lettering.png";
  vl_test::write_file(picture, std::string("\x89PNG\r\n\x1a\n not really a picture", 30));
  const std::string names[] = {std::string(300, 'W'), "CON.old"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name.substr(0, 10));
    world_.service().plan_fonts({{"mode", "immediate"}, {"fontName", name}, {"ttfBase64", TTF_BASE64}});
    EXPECT_EQ(engine_->call("font_generate", Json::array({{{"path", vl_text::utf8_of(picture)}}})).body,
              R"({"result": {"ok": true}})");
    Finished f = engine_->wait_done();
    ASSERT_EQ(f.done["ok"], true) << f.done.dump();
    EXPECT_EQ(f.done["font"]["name"], name);
    const fs::path file = f.done["font"]["path"].get<std::string>();
    EXPECT_EQ(vl_test::read_file(file), TTF);
    EXPECT_LE(file.filename().string().size(), 255u);
    EXPECT_NE(file.filename().string().rfind("CON.", 0), 0u);
  }
}

// A font download whose connection is reset in the middle of the body is made again: the font
// that was charged for is saved.
TEST_F(FontsE2E, AFontDownloadResetMidBodyIsMadeAgainAndTheFontSaved) {
  world_.service().plan_fonts({{"polls", 1}, {"fontName", "Reset Sans"}, {"cost", 5}, {"ttfBase64", TTF_BASE64}});
  world_.service().script({{"path", "/fonts/*"}, {"action", "reset-during"}});
  EXPECT_EQ(engine_->call("font_generate", Json::array({nullptr})).body, R"({"result": {"ok": true}})");
  Finished f = engine_->wait_done();
  ASSERT_EQ(f.done["ok"], true) << f.done.dump();
  EXPECT_EQ(vl_test::read_file(f.done["font"]["path"].get<std::string>()), TTF);
  EXPECT_EQ(f.done["account"]["credits"], 95);
  std::size_t downloads = 0;
  for (const auto& r : world_.service().requests()) downloads += r["path"].get<std::string>().rfind("/fonts/", 0) == 0;
  EXPECT_EQ(downloads, 2u);
}

}  // namespace
}  // namespace vl_e2e
