#include "illustrator/place.h"

#include <cmath>
#include <fstream>
#include <limits>

#include "illustrator/test_support.h"
#include "text/path_utf8.h"

namespace {

namespace automation = vl_platform::automation;
using illustrator_com::BoundsTuple;
using illustrator_com::IllustratorError;
using illustrator_com::PlaceOptions;
using illustrator_com::testing::BridgeTest;
using illustrator_com::testing::message_of;
using nlohmann::json;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;

json square(int id) { return {{"id", id}, {"kind", "rect"}, {"bounds", {10, 20, 20, 10}}, {"fill", "#333333"}}; }

class PlaceTest : public BridgeTest {
 protected:
  // A result image in the scene's folder.
  std::filesystem::path png(const SceneFile& scene, const std::string& name = "result.png", int w = 64, int h = 64) {
    auto p = scene.folder() / vl_text::path_from_utf8(name);
    sim_illustrator::testing::write_solid_png(p, w, h, {0, 90, 200});
    return p;
  }
  static void write_svg(const std::filesystem::path& p, const std::string& body) {
    std::ofstream(p, std::ios::binary) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">)" << body
                                       << "</svg>";
  }
  static json last_item(const SceneFile& scene) { return scene.items().back(); }
  static json document(const SceneFile& scene) { return scene.read()["documents"][0]; }
};

TEST_F(PlaceTest, ARasterResultIsLinkedAtTheCapturedRectangle) {
  SceneFile scene(one_document({square(1)}, {1}));
  auto file = png(scene, "result.png", 300, 120);
  illustrator_com::PlaceResult r = illustrator_com::place_image(file, BoundsTuple{100, 500, 300, 300});
  json it = last_item(scene);
  EXPECT_EQ(it["kind"], "placed");
  EXPECT_EQ(it["file"], vl_text::utf8_of(std::filesystem::absolute(file)));
  EXPECT_EQ(it["name"], "Vellora result");
  // Stretched to the rectangle whatever its pixel size and proportions.
  EXPECT_EQ(it["bounds"], json({100, 500, 300, 300}));
  EXPECT_EQ(illustrator_com::to_json(r).dump(),
            nlohmann::ordered_json({{"placed", true}, {"name", "Vellora result"}, {"file", vl_text::utf8_of(file)}})
                .dump());
  // Revealed: the new item alone is selected.
  EXPECT_EQ(document(scene)["selection"], json::array({it["id"]}));
}

TEST_F(PlaceTest, TheScaleGrowsTheResultToTheRightAndDownward) {
  struct Case {
    double scale;
    json bounds;
  } cases[] = {{4.0, {0, 400, 400, 0}},
               {1.0, {0, 400, 100, 300}},
               {0.0, {0, 400, 100, 300}},
               {-2.0, {0, 400, 100, 300}},
               {std::numeric_limits<double>::quiet_NaN(), {0, 400, 100, 300}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    SceneFile scene(one_document({}));
    illustrator_com::place_image(png(scene), BoundsTuple{0, 400, 100, 300}, PlaceOptions{.scale = c.scale});
    EXPECT_EQ(last_item(scene)["bounds"], c.bounds);
  }
}

TEST_F(PlaceTest, WithoutAUsableRectangleTheItemKeepsItsPlaceAndSize) {
  for (std::optional<BoundsTuple> bounds : {std::optional<BoundsTuple>(), std::optional<BoundsTuple>({50, 400, 50, 300}),
                                            std::optional<BoundsTuple>({0, 300, 100, 400})}) {
    SceneFile scene(one_document({}));
    illustrator_com::place_image(png(scene, "r.png", 40, 20), bounds, PlaceOptions{.name = "Layer 2"});
    json it = last_item(scene);
    // Where the simulator puts a new image: centred on the artboard, one point per pixel.
    EXPECT_EQ(it["bounds"], json({286, 406, 326, 386}));
    EXPECT_EQ(it["name"], "Layer 2");
    EXPECT_EQ(document(scene)["selection"], json::array({it["id"]}));
  }
}

TEST_F(PlaceTest, TheArtboardGrowsToShowTheResultAndNeverShrinks) {
  SceneFile scene(one_document({}));
  illustrator_com::place_image(png(scene), BoundsTuple{500, 700, 900, 300});
  EXPECT_EQ(document(scene)["artboards"][0]["rect"], json({0, 792, 900, 0}));
  illustrator_com::place_image(png(scene), BoundsTuple{10, 50, 20, 40});
  EXPECT_EQ(document(scene)["artboards"][0]["rect"], json({0, 792, 900, 0}));
}

TEST_F(PlaceTest, RevealAllFalseLeavesSelectionAndArtboardAlone) {
  SceneFile scene(one_document({square(1)}, {1}));
  illustrator_com::place_image(png(scene), BoundsTuple{500, 700, 900, 300}, PlaceOptions{.reveal_all = false});
  EXPECT_EQ(document(scene)["selection"], json({1}));
  EXPECT_EQ(document(scene)["artboards"][0]["rect"], json({0, 792, 612, 0}));
}

TEST_F(PlaceTest, AMissingFileChangesNothing) {
  SceneFile scene(one_document({square(1)}, {1}));
  json before = scene.read();
  auto missing = scene.folder() / "gone.png";
  EXPECT_EQ(message_of<IllustratorError>([&] { illustrator_com::place_image(missing, BoundsTuple{0, 1, 1, 0}); }),
            "Result file is missing: " + vl_text::utf8_of(missing));
  EXPECT_EQ(scene.read(), before);

  SceneFile empty(json{{"documents", json::array()}});
  EXPECT_EQ(message_of<IllustratorError>([&] { illustrator_com::place_image(missing); }),
            "No document is open in Illustrator.");
}

TEST_F(PlaceTest, AFileIllustratorCannotPlaceLeavesNoEmptyItemBehind) {
  SceneFile scene(one_document({square(1)}, {1}));
  auto text = scene.folder() / "notes.png";
  std::ofstream(text) << "not an image";
  EXPECT_THROW(illustrator_com::place_image(text, BoundsTuple{0, 100, 100, 0}), automation::AutomationError);
  EXPECT_EQ(scene.items().size(), 1u);
}

TEST_F(PlaceTest, NonAsciiPathsAreLinked) {
  SceneFile scene(one_document({}));
  auto file = png(scene, "Ergebnis \xE2\x80\x93 \xC3\xBC.png");
  illustrator_com::place_image(file, BoundsTuple{0, 100, 100, 0});
  EXPECT_EQ(last_item(scene)["file"], vl_text::utf8_of(std::filesystem::absolute(file)));
}

TEST_F(PlaceTest, FailuresAfterTheItemWasAddedPassOrAreIgnoredAsEachDeserves) {
  struct Case {
    const char* what;
    json fault;
    bool fails;
    json bounds;  // of the item afterwards
  } cases[] = {
      {"a refused name is ignored", {{"member", "Name"}, {"access", "put"}, {"error", "no"}}, false, {0, 400, 100, 300}},
      {"a failed resize is ignored", {{"member", "Resize"}, {"error", "no"}}, false, {0, 400, 64, 336}},
      {"an unreadable size is ignored", {{"member", "Width"}, {"error", "no"}}, false, {0, 400, 64, 336}},
      {"a failed reveal is ignored", {{"member", "ArtboardRect"}, {"access", "put"}, {"error", "no"}}, false, {0, 400, 100, 300}},
      {"a failed first positioning passes", {{"member", "Left"}, {"access", "put"}, {"error", "no"}, {"times", 1}}, true,
       {274, 428, 338, 364}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SceneFile scene(one_document({}, json::array(), {{"faults", {c.fault}}}));
    auto file = png(scene);
    if (c.fails) {
      EXPECT_THROW(illustrator_com::place_image(file, BoundsTuple{0, 400, 100, 300}), automation::AutomationError);
    } else {
      illustrator_com::PlaceResult r =
          illustrator_com::place_image(file, BoundsTuple{0, 400, 100, 300}, PlaceOptions{.name = "Wanted"});
      EXPECT_EQ(r.name, "Wanted");
    }
    ASSERT_EQ(scene.items().size(), 1u);
    EXPECT_EQ(last_item(scene)["bounds"], c.bounds);
  }
}

TEST_F(PlaceTest, AnSvgWithSeveralObjectsBecomesOneSelectedGroupAtTheRectangle) {
  SceneFile scene(one_document({square(1)}, {1}));
  auto svg = scene.folder() / "result.SVG";
  write_svg(svg,
            R"(<rect x="0" y="0" width="10" height="10"/><rect x="90" y="90" width="10" height="10"/>)"
            R"(<circle cx="50" cy="50" r="5"/><rect x="0" y="90" width="5" height="5"/><rect x="90" y="0" width="5" height="5"/>)");
  illustrator_com::place_image(svg, BoundsTuple{200, 600, 400, 400});
  json it = last_item(scene);
  EXPECT_EQ(it["kind"], "group");
  EXPECT_EQ(it["items"].size(), 5u);
  EXPECT_EQ(it["bounds"], json({200, 600, 400, 400}));
  EXPECT_EQ(it["name"], "Vellora result");
  EXPECT_EQ(document(scene)["selection"], json::array({it["id"]}));
}

TEST_F(PlaceTest, AnSvgWithOneObjectAddsThatObjectUngrouped) {
  SceneFile scene(one_document({}));
  auto svg = scene.folder() / "one.svg";
  write_svg(svg, R"(<rect x="10" y="10" width="20" height="20" fill="#00ff00"/>)");
  illustrator_com::place_image(svg, BoundsTuple{0, 100, 50, 50});
  EXPECT_EQ(last_item(scene)["kind"], "rect");
  EXPECT_EQ(last_item(scene)["bounds"], json({0, 100, 50, 50}));
}

// A vector result as the service writes one: a viewBox on the root, a polygon given by its
// points, colours as rgb().
TEST_F(PlaceTest, AnSvgWithAViewBoxPolygonPointsAndRgbColoursIsPlaced) {
  SceneFile scene(one_document({}));
  auto svg = scene.folder() / "vector.svg";
  std::ofstream(svg, std::ios::binary)
      << R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 1024 1024">)svg"
         R"svg(<polygon points="0,0 1024,0 1024,1024" fill="rgb(10, 20, 30)"/>)svg"
         R"svg(<rect x="0" y="512" width="512" height="512" fill="rgb(200,100,50)"/></svg>)svg";
  illustrator_com::place_image(svg, BoundsTuple{100, 500, 300, 300});
  json it = last_item(scene);
  ASSERT_EQ(it["kind"], "group");
  ASSERT_EQ(it["items"].size(), 2u);
  EXPECT_EQ(it["bounds"], json({100, 500, 300, 300}));
  EXPECT_EQ(it["items"][0]["kind"], "polygon");
  EXPECT_EQ(it["items"][0]["fill"], "#0a141e");
  EXPECT_EQ(it["items"][0]["rings"][0].size(), 3u);
  // The lower left quarter of the drawing.
  EXPECT_EQ(it["items"][1]["bounds"], json({100, 400, 200, 300}));
  EXPECT_EQ(it["items"][1]["fill"], "#c86432");
}

TEST_F(PlaceTest, ANameEndingInSvgPngIsARaster) {
  SceneFile scene(one_document({}));
  illustrator_com::place_image(png(scene, "result.svg.png"), BoundsTuple{0, 100, 50, 50});
  EXPECT_EQ(last_item(scene)["kind"], "placed");
}

TEST_F(PlaceTest, SvgFailuresCarryTheScriptsAnswer) {
  SceneFile scene(one_document({}));
  auto empty = scene.folder() / "empty.svg";
  write_svg(empty, "<title>nothing</title>");
  EXPECT_EQ(message_of<IllustratorError>([&] { illustrator_com::place_image(empty); }),
            "Illustrator could not open the vector result (empty: nothing selected in the opened SVG (layers=1)).");
  auto broken = scene.folder() / "broken.svg";
  std::ofstream(broken) << "<svg><rect></svg>";
  std::string message = message_of<IllustratorError>([&] { illustrator_com::place_image(broken); });
  EXPECT_EQ(message.rfind("Illustrator could not open the vector result (error: ", 0), 0u) << message;
  EXPECT_EQ(scene.items().size(), 0u);
  EXPECT_EQ(scene.read()["documents"].size(), 1u);
}

TEST_F(PlaceTest, AnEmptyOrFalseScriptAnswerAndAnEmptySelectionAreRefused) {
  struct Case {
    json answer;
    const char* message;
  } cases[] = {{"", "Illustrator could not open the vector result ()."},
               {false, "Illustrator could not open the vector result ()."},
               {nullptr, "Illustrator could not open the vector result ()."},
               {"ok", "The vector result opened but nothing was added to the document."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    SceneFile scene(one_document({}, json::array(), {{"faults", {{{"member", "DoJavaScript"}, {"answer", c.answer}}}}}));
    auto svg = scene.folder() / "a.svg";
    write_svg(svg, R"(<rect width="1" height="1"/>)");
    EXPECT_EQ(message_of<IllustratorError>([&] { illustrator_com::place_image(svg); }), c.message);
  }
}

TEST_F(PlaceTest, TheScriptGetsThePathWithForwardSlashesAndEscapedQuotes) {
  std::string script = illustrator_com::_import_script_for("C:\\Users\\Ana \"AJ\"\\r\xC3\xA9sultat.svg");
  EXPECT_NE(script.find("new File(\"C:/Users/Ana \\\"AJ\\\"/r\xC3\xA9sultat.svg\")"), std::string::npos) << script;
  EXPECT_EQ(script.find("__SVG_PATH__"), std::string::npos);
}

#if !defined(_WIN32)
// Windows forbids double quotes in file names; elsewhere a real file reaches the script intact.
TEST_F(PlaceTest, AnSvgPathWithQuotesAndBackslashesIsImported) {
  SceneFile scene(one_document({}));
  auto svg = scene.folder() / "say \"hi\".svg";
  write_svg(svg, R"(<rect width="10" height="10"/>)");
  illustrator_com::place_image(svg, BoundsTuple{0, 100, 50, 50});
  EXPECT_EQ(last_item(scene)["kind"], "rect");
}
#endif

}  // namespace
