#include "standins/illustrator/sim.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "standins/illustrator/render.h"
#include "standins/illustrator/script.h"
#include "standins/illustrator/testing.h"
#include "text/path_utf8.h"

namespace {

namespace automation = vl_platform::automation;
using automation::AutomationError;
using automation::List;
using automation::Object;
using automation::Value;
using nlohmann::json;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { automation::thread_init(); }
  static Object app() { return sim_illustrator::create("Illustrator.Application"); }
  static Object doc() { return app().get("ActiveDocument").as_object(); }
};

json red_square() {
  return {{"id", 1}, {"kind", "rect"}, {"name", "Square"}, {"bounds", {100, 500, 300, 300}}, {"fill", "#ff0000"}};
}

TEST_F(SimTest, AnswersTheDocumentModelWithMemberNamesInAnyCase) {
  json scene = one_document({red_square(), {{"id", 2}, {"kind", "ellipse"}, {"bounds", {0, 50, 50, 0}}}}, {1, 2});
  scene["application"]["version"] = "28.7.1";
  scene["documents"].push_back({{"name", "Back.ai"}, {"artboards", json::array()}});
  SceneFile file(scene);

  Object a = app();
  EXPECT_EQ(a.get("VERSION").to_text(), "28.7.1");
  EXPECT_EQ(a.get("documents").as_object().get("Count").to_int(), 2);
  Object d = doc();
  EXPECT_EQ(d.get("Name").to_text(), "Poster.ai");
  const List sel = d.get("Selection").as_list();
  ASSERT_EQ(sel.size(), 2u);
  EXPECT_EQ(sel[0].as_object().get("name").to_text(), "Square");
  List vb = sel[0].as_object().get("VisibleBounds").as_list();
  EXPECT_EQ(vb[0].to_double(), 100);
  EXPECT_EQ(vb[3].to_double(), 300);
  Object boards = d.get("Artboards").as_object();
  EXPECT_EQ(boards.call("GetActiveArtboardIndex").to_int(), 0);
  List rect = boards.call("Item", {1}).as_object().get("ArtboardRect").as_list();
  EXPECT_EQ(rect[1].to_double(), 792);
  EXPECT_THROW(boards.call("Item", {2}), AutomationError);
  EXPECT_THROW(a.get("NoSuchMember"), AutomationError);
}

TEST_F(SimTest, SavesEveryChangeBackToTheSceneFile) {
  SceneFile file(one_document({red_square()}));
  Object d = doc();
  Object rect = d.get("PathItems").as_object().call("Rectangle", {400, 100, 200, 150}).as_object();
  rect.put("filled", false);
  rect.put("stroked", true);
  Object red = sim_illustrator::create("Illustrator.RGBColor");
  red.put("Red", 255);
  rect.put("strokeColor", red);
  rect.put("strokeWidth", 4.0);
  json items = file.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["bounds"], json({100, 400, 300, 250}));
  EXPECT_EQ(items[1]["stroke"], "#ff0000");
  // Visible bounds include half the stroke on each side.
  EXPECT_EQ(rect.get("VisibleBounds").as_list()[0].to_double(), 98);

  d.put("Selection", List{Value(rect)});
  EXPECT_EQ(file.read()["documents"][0]["selection"], json::array({items[1]["id"]}));
  rect.call("Delete");
  EXPECT_EQ(file.items().size(), 1u);
  EXPECT_EQ(file.read()["documents"][0]["selection"], json::array());
  EXPECT_THROW(rect.get("Name"), AutomationError);
}

TEST_F(SimTest, PlacedItemsTakeTheImageSizeAndResizeAboutTheirCentre) {
  SceneFile file(one_document({}));
  sim_illustrator::testing::write_solid_png(file.folder() / "result.png", 40, 20, {0, 0, 255});
  Object d = doc();
  Object placed = d.get("PlacedItems").as_object().call("Add").as_object();
  placed.put("File", vl_text::utf8_of(file.folder() / "result.png"));
  EXPECT_EQ(placed.get("Width").to_double(), 40);
  EXPECT_EQ(placed.get("Height").to_double(), 20);
  placed.put("Left", 10.0);
  placed.put("Top", 100.0);
  placed.call("Resize", {200.0, 50.0});
  // Scaled about the centre (30, 90): 80 wide and 10 high.
  EXPECT_EQ(placed.get("VisibleBounds").as_list()[0].to_double(), -10);
  EXPECT_EQ(placed.get("VisibleBounds").as_list()[1].to_double(), 95);
  EXPECT_EQ(file.items()[0]["bounds"], json({-10, 95, 70, 85}));
  EXPECT_THROW(placed.put("File", vl_text::utf8_of(file.folder() / "scene.json")), AutomationError);
}

TEST_F(SimTest, ReadsTheFileAgainWhenSomeoneElseChangedIt) {
  json scene = one_document({red_square()});
  SceneFile file(scene);
  Object d = doc();
  EXPECT_EQ(d.get("Selection").as_list().size(), 0u);
  scene["documents"][0]["selection"] = {1};
  file.write(scene);
  EXPECT_EQ(d.get("Selection").as_list().size(), 1u);
}

TEST_F(SimTest, ImageCaptureRendersTheClipAtTheResolutionWithTransparency) {
  SceneFile file(one_document({red_square()}));
  Object options = sim_illustrator::create("Illustrator.ImageCaptureOptions");
  options.put("Resolution", 144);
  options.put("AntiAliasing", true);
  options.put("Transparency", true);
  auto png = file.folder() / "capture.png";
  // The square and 100 points of empty page to its right.
  doc().call("ImageCapture", {vl_text::utf8_of(png), List{Value(100), Value(500), Value(400), Value(300)}, options});
  sim_illustrator::Raster r = sim_illustrator::read_image(png);
  ASSERT_EQ(r.width, 600);
  ASSERT_EQ(r.height, 400);
  const std::uint8_t* inside = r.at(100, 200);
  EXPECT_EQ(inside[0], 255);
  EXPECT_EQ(inside[1], 0);
  EXPECT_EQ(inside[3], 255);
  EXPECT_EQ(r.at(500, 200)[3], 0);
}

TEST_F(SimTest, PlacedImagesAppearInCaptures) {
  SceneFile file(one_document({{{"kind", "placed"}, {"file", "green.png"}, {"bounds", {0, 100, 100, 0}}}}));
  sim_illustrator::testing::write_solid_png(file.folder() / "green.png", 8, 8, {0, 200, 0});
  auto png = file.folder() / "capture.png";
  Object options = sim_illustrator::create("Illustrator.ImageCaptureOptions");
  options.put("Resolution", 72);
  doc().call("ImageCapture", {vl_text::utf8_of(png), List{Value(0), Value(100), Value(100), Value(0)}, options});
  sim_illustrator::Raster r = sim_illustrator::read_image(png);
  ASSERT_EQ(r.width, 100);
  EXPECT_EQ(r.at(50, 50)[1], 200);
  EXPECT_EQ(r.at(50, 50)[3], 255);
}

TEST_F(SimTest, NotInstalledRefusesEveryProgId) {
  SceneFile file(one_document({}, json::array(), {{"installed", false}}));
  for (const char* id : {"Illustrator.Application", "Illustrator.ImageCaptureOptions", "Illustrator.RGBColor"})
    EXPECT_THROW(sim_illustrator::create(id), AutomationError) << id;
  EXPECT_THROW(sim_illustrator::create("Illustrator.Unknown"), AutomationError);
}

TEST_F(SimTest, QuitsAfterTheScriptedNumberOfCallsAndStartsAgain) {
  SceneFile file(one_document({}, json::array(), {{"quit_after_calls", 2}}));
  Object first = app();
  first.get("Version");
  first.get("Version");
  try {
    first.get("Version");
    FAIL() << "the application did not quit";
  } catch (const AutomationError& e) {
    EXPECT_STREQ(e.what(), "The RPC server is unavailable.");
  }
  Object second = app();
  for (int i = 0; i < 5; ++i) second.get("Version");
  EXPECT_THROW(first.get("Version"), AutomationError);
  EXPECT_EQ(sim_illustrator::stats().launches, 2);
}

TEST_F(SimTest, ScriptedFaultsHangFailAnswerAndLimitThemselves) {
  json faults = {{{"member", "Version"}, {"hang_seconds", 0.05}, {"times", 1}},
                 {{"member", "Name"}, {"access", "put"}, {"error", "The name is refused."}},
                 {{"member", "Selection"}, {"access", "get"}, {"answer", 5}}};
  SceneFile file(one_document({red_square()}, {1}, {{"faults", faults}}));
  Object a = app();
  auto start = std::chrono::steady_clock::now();
  a.get("Version");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  start = std::chrono::steady_clock::now();
  a.get("Version");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));

  Object d = doc();
  try {
    d.put("Name", "x");  // documents have no writable name: the fault answers first
    FAIL();
  } catch (const AutomationError& e) {
    EXPECT_STREQ(e.what(), "The name is refused.");
  }
  EXPECT_EQ(d.get("Selection").to_int(), 5);
  EXPECT_EQ(d.get("Name").to_text(), "Poster.ai");
}

TEST_F(SimTest, CaptureFaultsWriteNoFileOrAFileOfAGivenSize) {
  json faults = {{{"member", "ImageCapture"}, {"no_file", true}, {"times", 1}},
                 {{"member", "ImageCapture"}, {"file_bytes", 70000}, {"times", 1}}};
  SceneFile file(one_document({red_square()}, json::array(), {{"faults", faults}}));
  auto png = file.folder() / "capture.png";
  List clip{Value(100), Value(500), Value(300), Value(300)};
  Object options = sim_illustrator::create("Illustrator.ImageCaptureOptions");
  doc().call("ImageCapture", {vl_text::utf8_of(png), clip, options});
  EXPECT_FALSE(std::filesystem::exists(png));
  doc().call("ImageCapture", {vl_text::utf8_of(png), clip, options});
  EXPECT_EQ(std::filesystem::file_size(png), 70000u);
  doc().call("ImageCapture", {vl_text::utf8_of(png), clip, options});
  EXPECT_EQ(sim_illustrator::read_image(png).width, 416);  // 200 points at the default 150 ppi
}

// The simulator reads only the file reference of the script it is given; the path is written
// into it as the bridge writes it, with forward slashes and escaped quotes.
std::string import_script(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  std::string literal;
  for (char c : path) literal += c == '"' ? std::string("\\\"") : std::string(1, c);
  return "var f = new File(\"" + literal + "\"); app.open(f);";
}

void write_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST_F(SimTest, DoJavaScriptImportsSvgArtworkAsOneSelectedGroupOrItem) {
  SceneFile file(one_document({red_square()}, {1}));
  write_text(file.folder() / "five.svg",
             R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg" width="200" height="100">)"
             R"(<rect x="0" y="0" width="10" height="10"/><rect x="20" y="0" width="10" height="10"/>)"
             R"(<circle cx="50" cy="50" r="5"/><path d="M 100 10 L 120 10 L 110 30 Z" fill="#00f"/>)"
             R"(<g><rect x="150" y="80" width="20" height="20" fill="red"/></g><defs><rect width="9" height="9"/></defs></svg>)");
  write_text(file.folder() / "one.svg", R"(<svg width="100" height="100"><rect x="10" y="20" width="30" height="40"/></svg>)");
  Object a = app();
  EXPECT_EQ(a.call("DoJavaScript", {import_script(vl_text::utf8_of(file.folder() / "five.svg"))}).to_text(), "ok");
  json items = file.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1]["kind"], "group");
  EXPECT_EQ(items[1]["items"].size(), 5u);
  EXPECT_EQ(file.read()["documents"][0]["selection"], json::array({items[1]["id"]}));

  EXPECT_EQ(a.call("DoJavaScript", {import_script(vl_text::utf8_of(file.folder() / "one.svg"))}).to_text(), "ok");
  items = file.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[2]["kind"], "rect");
  // Pasted in place: the SVG's y axis points down from its top edge at 100.
  EXPECT_EQ(items[2]["bounds"], json({10, 80, 40, 40}));
}

// The lists of numbers that SVG writers put in attributes: the root's viewBox, a polygon's
// points and an rgb() colour.
TEST_F(SimTest, DoJavaScriptImportsViewBoxPolygonPointsAndRgbColours) {
  SceneFile file(one_document({}));
  // 200 x 100 points showing the user space from (100, 50), 400 x 200 units: half size.
  write_text(file.folder() / "drawn.svg",
             R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="200pt" height="100pt" viewBox="100 50 400 200">)svg"
             R"svg(<polygon points="100,50 300,50 300,150" fill="rgb(0, 128, 255)"/>)svg"
             R"svg(<rect x="300" y="150" width="200" height="100" fill="rgb(255,0,0)"/></svg>)svg");
  EXPECT_EQ(app().call("DoJavaScript", {import_script(vl_text::utf8_of(file.folder() / "drawn.svg"))}).to_text(), "ok");
  json items = file.items();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_EQ(items[0]["kind"], "group");
  ASSERT_EQ(items[0]["items"].size(), 2u);
  json triangle = items[0]["items"][0], square = items[0]["items"][1];
  EXPECT_EQ(triangle["kind"], "polygon");
  EXPECT_EQ(triangle["rings"], json::parse("[[[0, 100], [100, 100], [100, 50]]]"));
  EXPECT_EQ(triangle["fill"], "#0080ff");
  EXPECT_EQ(square["kind"], "rect");
  EXPECT_EQ(square["bounds"], json({100, 50, 200, 0}));
  EXPECT_EQ(square["fill"], "#ff0000");
}

TEST_F(SimTest, DoJavaScriptAnswersEmptyAndErrorForms) {
  SceneFile file(one_document({}));
  write_text(file.folder() / "empty.svg", R"(<svg width="10" height="10"><title>x</title></svg>)");
  write_text(file.folder() / "broken.svg", "this is not svg");
  Object a = app();
  EXPECT_EQ(a.call("DoJavaScript", {import_script(vl_text::utf8_of(file.folder() / "empty.svg"))}).to_text(),
            "empty: nothing selected in the opened SVG (layers=1)");
  std::string broken = a.call("DoJavaScript", {import_script(vl_text::utf8_of(file.folder() / "broken.svg"))}).to_text();
  EXPECT_EQ(broken.rfind("error: ", 0), 0u) << broken;
  std::string long_name = vl_text::utf8_of(file.folder() / (std::string(240, 'n') + ".svg"));
  std::string missing = a.call("DoJavaScript", {import_script(long_name)}).to_text();
  EXPECT_EQ(missing.size(), std::string("error: ").size() + 200) << missing;
  EXPECT_EQ(file.items().size(), 0u);
  EXPECT_THROW(a.call("DoJavaScript", {"alert(1)"}), AutomationError);
}

TEST(SimScript, ReadsTheFileReferenceAsAJavaScriptString) {
  EXPECT_EQ(sim_illustrator::import_path_of(R"(x = new File("C:/a \"b\"/c.svg");)"), "C:/a \"b\"/c.svg");
  EXPECT_EQ(sim_illustrator::import_path_of(R"(new File("/t/\u00e9t\u00e9.svg"))"), "/t/\xc3\xa9t\xc3\xa9.svg");
  EXPECT_THROW(sim_illustrator::import_path_of("new File(\"/a\nb\")"), AutomationError);
  EXPECT_THROW(sim_illustrator::import_path_of(R"(new File("/a\")"), AutomationError);
  EXPECT_EQ(sim_illustrator::first_chars("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
}

#if !defined(_WIN32)
TEST(SimRenderTool, DrawsTheSceneAsAPicture) {
  json scene = one_document({red_square(), {{"id", 2}, {"kind", "rect"}, {"bounds", {500, 700, 900, 300}}, {"fill", "#00aa00"}}}, {2});
  vl_test::TempFolder folder;
  std::ofstream(folder.path() / "scene.json") << scene.dump();
  auto out = folder.path() / "view.png";
  std::string cmd = std::string(VL_RENDER_TOOL) + " '" + (folder.path() / "scene.json").string() + "' '" + out.string() +
                    "' --ppi 36 > /dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  sim_illustrator::Raster r = sim_illustrator::read_image(out);
  // The view spans the artboard and the item that sticks out of it, with a margin.
  EXPECT_GT(r.width, 450);
  EXPECT_GT(r.height, 396);
  EXPECT_EQ(r.at(0, 0)[0], 228);  // pasteboard
}
#endif

}  // namespace
