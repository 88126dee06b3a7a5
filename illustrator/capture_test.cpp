#include "illustrator/capture.h"

#include <fstream>

#include "illustrator/test_support.h"
#include "tests/support/temp_folder.h"
#include "text/path_utf8.h"

namespace {

namespace automation = vl_platform::automation;
using automation::List;
using automation::Object;
using automation::Value;
using illustrator_com::Bounds;
using illustrator_com::IllustratorError;
using illustrator_com::testing::BridgeTest;
using illustrator_com::testing::message_of;
using nlohmann::json;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;
using vl_test::TempFolder;

// A document whose ImageCapture writes files of the sizes a test sets, one per pass, and
// records the resolution of each pass: the budget arithmetic without rasterising.
class SizedCaptures : public automation::ObjectImpl {
 public:
  explicit SizedCaptures(std::vector<std::int64_t> sizes) : sizes_(std::move(sizes)) {}
  std::vector<std::int64_t> resolutions;

  Value get(std::string_view) override { throw automation::AutomationError("Unknown name."); }
  void put(std::string_view, const Value&) override { throw automation::AutomationError("Unknown name."); }
  Value call(std::string_view member, const List& args) override {
    EXPECT_EQ(member, "ImageCapture");
    const Object& options = args.at(2).as_object();
    resolutions.push_back(options.get("Resolution").to_int());
    EXPECT_TRUE(options.get("Transparency").as_bool());
    EXPECT_TRUE(options.get("AntiAliasing").as_bool());
    std::int64_t size = sizes_.at(resolutions.size() - 1);
    std::filesystem::path file = vl_text::path_from_utf8(args.at(0).as_text());
    if (size >= 0) {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      // A sparse file of the wanted length: the content is never read.
      if (size > 0) {
        out.seekp(size - 1);
        out.put('\0');
      }
    }
    return Value();
  }

 private:
  std::vector<std::int64_t> sizes_;
};

using CaptureTest = BridgeTest;

Bounds square_pt(double side) { return Bounds{0, side, side, 0}; }

TEST_F(CaptureTest, TheBudgetsChooseTheResolution) {
  SceneFile scene(one_document({}));  // the options objects come from the simulator
  struct Case {
    const char* what;
    Bounds bounds;
    std::int64_t max_pixels, max_bytes;
    std::vector<std::int64_t> sizes;  // of the file each pass writes; -1: none
    std::vector<std::int64_t> passes;
    bool reduced;
  } cases[] = {
      {"fits both budgets", Bounds{0, 50, 100, 0}, 16000000, 20971520, {1000}, {300}, false},
      {"exactly the pixel budget", square_pt(960), 16000000, 20971520, {1000}, {300}, false},
      {"over the pixel budget", square_pt(2000), 16000000, 20971520, {1000}, {144}, true},
      {"over the vectorize budget", square_pt(2000), 4000000, 4823449, {1000}, {72}, true},
      {"at the floor", square_pt(10000), 16000000, 20971520, {1000}, {36}, true},
      {"a first file twice the byte budget", Bounds{0, 50, 100, 0}, 16000000, 20971520, {41943040, 1000}, {300, 201}, true},
      {"a second file still too heavy", Bounds{0, 50, 100, 0}, 16000000, 20971520, {41943040, 30000000}, {300, 201}, true},
      {"too heavy at the floor already", square_pt(10000), 16000000, 20971520, {41943040}, {36}, true},
      {"no file written", Bounds{0, 50, 100, 0}, 16000000, 10, {-1}, {300}, false},
      {"a file exactly at the byte budget", Bounds{0, 50, 100, 0}, 16000000, 5000, {5000}, {300}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder folder;
    auto fake = std::make_shared<SizedCaptures>(c.sizes);
    auto [ppi, reduced] = illustrator_com::_capture_within_budget(Object(fake), folder.path() / "c.png", c.bounds, 300,
                                                                  c.max_pixels, c.max_bytes);
    EXPECT_EQ(fake->resolutions, c.passes);
    EXPECT_EQ(ppi, c.passes.back());
    EXPECT_EQ(reduced, c.reduced);
  }
}

TEST_F(CaptureTest, FitResolutionKeepsARectangleWithoutArea) {
  EXPECT_EQ(illustrator_com::_fit_resolution(Bounds{0, 0, 0, 0}, 300, 16000000), 300);
  EXPECT_EQ(illustrator_com::_fit_resolution(Bounds{0, 50, 100, 0}, 300, 16000000), 300);
}

json item(int id, Bounds b, const char* fill = "#ff0000") {
  return {{"id", id}, {"kind", "rect"}, {"bounds", {b.left, b.top, b.right, b.bottom}}, {"fill", fill}};
}

TEST_F(CaptureTest, CaptureSelectionWritesThePngAndDescribesIt) {
  SceneFile scene(one_document({item(1, {100, 350, 200, 300})}, {1}));
  TempFolder folder;
  auto out = folder.path() / "deep" / "er" / "capture.png";
  illustrator_com::CaptureInfo info = illustrator_com::capture_selection(out);
  EXPECT_EQ(info.path, out);
  EXPECT_EQ(info.bounds, (illustrator_com::BoundsTuple{100, 350, 200, 300}));
  EXPECT_EQ(info.width_pt, 100);
  EXPECT_EQ(info.height_pt, 50);
  EXPECT_EQ(info.width_px, 416);
  EXPECT_EQ(info.height_px, 208);
  EXPECT_EQ(info.ppi, 300);
  EXPECT_FALSE(info.shrunk);
  EXPECT_EQ(info.bytes, static_cast<std::int64_t>(std::filesystem::file_size(out)));
  sim_illustrator::Raster png = sim_illustrator::read_image(out);
  EXPECT_EQ(png.width, 416);
  EXPECT_EQ(png.height, 208);
  nlohmann::ordered_json j = illustrator_com::to_json(info);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "bounds", "width_pt", "height_pt", "bytes", "width_px", "height_px",
                                            "ppi", "shrunk"}));
}

TEST_F(CaptureTest, TheUnionOfItemsFarApartHoldsUnselectedArtBetweenThem) {
  SceneFile scene(one_document(
      {item(1, {0, 100, 10, 90}), item(2, {90, 10, 100, 0}), item(3, {40, 60, 60, 40}, "#0000ff")}, {1, 2}));
  TempFolder folder;
  auto info = illustrator_com::capture_selection(folder.path() / "c.png", 72);
  EXPECT_EQ(info.bounds, (illustrator_com::BoundsTuple{0, 100, 100, 0}));
  sim_illustrator::Raster png = sim_illustrator::read_image(info.path);
  EXPECT_EQ(png.at(50, 50)[2], 255);  // the unselected blue square in the gap
  EXPECT_EQ(png.at(25, 75)[3], 0);    // empty page stays transparent
}

TEST_F(CaptureTest, RefusalsCarryTheirMessages) {
  struct Case {
    const char* what;
    json scene;
    std::function<void(const std::filesystem::path&)> capture;
    const char* message;
  } cases[] = {
      {"no document", json{{"documents", json::array()}},
       [](auto& p) { illustrator_com::capture_selection(p); }, "No document is open in Illustrator."},
      {"no document (artboard)", json{{"documents", json::array()}},
       [](auto& p) { illustrator_com::capture_document(p); }, "No document is open in Illustrator."},
      {"no document (marked)", json{{"documents", json::array()}},
       [](auto& p) { illustrator_com::capture_marked(p); }, "No document is open in Illustrator."},
      {"nothing selected", one_document({item(1, {0, 10, 10, 0})}),
       [](auto& p) { illustrator_com::capture_selection(p); },
       "Nothing is selected in Illustrator. Select the artwork you want to send, then try again."},
      {"a selection without width", one_document({item(1, {10, 10, 10, 0})}, {1}),
       [](auto& p) { illustrator_com::capture_selection(p); }, "The selection has no area to capture."},
      {"a selection without height to mark", one_document({item(1, {0, 10, 10, 10})}, {1}),
       [](auto& p) { illustrator_com::capture_marked(p); }, "The selection has no area to mark."},
      {"no capture file", one_document({item(1, {0, 10, 10, 0})}, {1}, {{"faults", {{{"member", "ImageCapture"}, {"no_file", true}}}}}),
       [](auto& p) { illustrator_com::capture_selection(p); }, "Illustrator did not write the capture file."},
      {"no artboard capture file",
       one_document({}, json::array(), {{"faults", {{{"member", "ImageCapture"}, {"no_file", true}}}}}),
       [](auto& p) { illustrator_com::capture_document(p); }, "Illustrator did not write the capture file."},
      {"no marked capture file",
       one_document({item(1, {0, 10, 10, 0})}, {1}, {{"faults", {{{"member", "ImageCapture"}, {"no_file", true}}}}}),
       [](auto& p) { illustrator_com::capture_marked(p); }, "Illustrator did not write the marked capture."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SceneFile scene(c.scene);
    TempFolder folder;
    EXPECT_EQ(message_of<IllustratorError>([&] { c.capture(folder.path() / "c.png"); }), c.message);
  }
  json flat = one_document({});
  flat["documents"][0]["artboards"][0]["rect"] = {0, 792, 0, 0};
  SceneFile scene(flat);
  TempFolder folder;
  EXPECT_EQ(message_of<IllustratorError>([&] { illustrator_com::capture_document(folder.path() / "c.png"); }),
            "The artboard has no area to capture.");
}

TEST_F(CaptureTest, AnEmptyCaptureFileIsReturnedWithZeroBytes) {
  SceneFile scene(one_document({item(1, {0, 10, 10, 0})}, {1}, {{"faults", {{{"member", "ImageCapture"}, {"file_bytes", 0}}}}}));
  TempFolder folder;
  EXPECT_EQ(illustrator_com::capture_selection(folder.path() / "c.png").bytes, 0);
}

TEST_F(CaptureTest, BadVisibleBoundsPassOnUnchanged) {
  struct Case {
    json bounds;
    bool converts;
  } cases[] = {{{1, 2, 3}, false}, {{"a", 10, 10, 0}, false}, {{nullptr, 10, 10, 0}, false}, {{"0", "10.5", 10, 0}, true},
               {{0, 10, 10, 0, 99}, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bounds.dump());
    json it = item(1, {0, 10, 10, 0});
    it["visible_bounds"] = c.bounds;
    SceneFile scene(one_document({it}, {1}));
    TempFolder folder;
    if (c.converts) {
      EXPECT_NO_THROW(illustrator_com::capture_selection(folder.path() / "c.png", 72));
    } else {
      EXPECT_THROW(illustrator_com::capture_selection(folder.path() / "c.png", 72), automation::ConversionError);
    }
  }
}

TEST_F(CaptureTest, AnOutputPathWithoutFolderUsesTheCurrentFolder) {
  SceneFile scene(one_document({item(1, {0, 10, 10, 0})}, {1}));
  TempFolder folder;
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(folder.path());
  auto info = illustrator_com::capture_selection("bare.png", 72);
  std::filesystem::current_path(previous);
  EXPECT_EQ(info.path, std::filesystem::path("bare.png"));
  EXPECT_TRUE(std::filesystem::exists(folder.path() / "bare.png"));
}

TEST_F(CaptureTest, CaptureDocumentTakesTheActiveArtboardAndIgnoresTheSelection) {
  json scene = one_document({item(1, {150, 650, 250, 550}), item(2, {2000, 100, 2100, 0}, "#00ff00")}, {1, 2});
  scene["documents"][0]["artboards"] = {{{"rect", {0, 792, 612, 0}}}, {{"rect", {1000, 400, 1200, 200}}},
                                        {{"rect", {1900, 200, 2300, 0}}}};
  scene["documents"][0]["active_artboard"] = 1;
  SceneFile file(scene);
  TempFolder folder;
  auto info = illustrator_com::capture_document(folder.path() / "doc.png", 72);
  EXPECT_EQ(info.bounds, (illustrator_com::BoundsTuple{1000, 400, 1200, 200}));
  EXPECT_TRUE(info.whole_document);
  EXPECT_EQ(illustrator_com::to_json(info).back(), true);
  EXPECT_EQ(std::prev(illustrator_com::to_json(info).end()).key(), "whole_document");
  sim_illustrator::Raster png = sim_illustrator::read_image(info.path);
  EXPECT_EQ(png.width, 200);
  // Nothing of the selected items lies on the second artboard.
  for (size_t i = 3; i < png.rgba.size(); i += 4) ASSERT_EQ(png.rgba[i], 0);
}

TEST_F(CaptureTest, ADocumentWithoutArtboardFailsUnchanged) {
  json scene = one_document({});
  scene["documents"][0]["artboards"] = json::array();
  SceneFile file(scene);
  TempFolder folder;
  EXPECT_THROW(illustrator_com::capture_document(folder.path() / "c.png"), automation::AutomationError);
}

TEST_F(CaptureTest, CaptureMarkedFramesTheSelectionInRedAndRemovesTheFrame) {
  SceneFile scene(one_document({item(1, {100, 500, 300, 300}, "#ffffff")}, {1}));
  TempFolder folder;
  illustrator_com::MarkedCapture m = illustrator_com::capture_marked(folder.path() / "marked.png", 72);
  EXPECT_EQ(m.bounds, (illustrator_com::BoundsTuple{0, 792, 612, 0}));
  EXPECT_EQ(m.region_bounds, (illustrator_com::BoundsTuple{100, 500, 300, 300}));
  EXPECT_EQ(m.width_px, 612);
  EXPECT_EQ(m.height_px, 792);
  EXPECT_EQ(scene.items().size(), 1u);  // the frame is gone
  sim_illustrator::Raster png = sim_illustrator::read_image(m.path);
  const std::uint8_t* edge = png.at(100, 792 - 400);  // the frame's left edge, half-way down
  EXPECT_EQ(edge[0], 255);
  EXPECT_EQ(edge[1], 0);
  const std::uint8_t* inside = png.at(200, 792 - 400);
  EXPECT_EQ(inside[1], 255);  // the white art inside the frame
  std::vector<std::string> keys;
  nlohmann::ordered_json j = illustrator_com::to_json(m);
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "bounds", "region_bounds", "bytes", "width_px", "height_px", "ppi", "shrunk"}));
}

TEST_F(CaptureTest, CaptureMarkedRemovesTheFrameWhenTheCaptureFails) {
  SceneFile scene(one_document({item(1, {100, 500, 300, 300})}, {1},
                               {{"faults", {{{"member", "ImageCapture"}, {"error", "Out of memory."}}}}}));
  TempFolder folder;
  EXPECT_EQ(message_of<automation::AutomationError>([&] { illustrator_com::capture_marked(folder.path() / "m.png"); }),
            "Out of memory.");
  EXPECT_EQ(scene.items().size(), 1u);
}

TEST_F(CaptureTest, ResizeDocumentAlwaysRefuses) {
  EXPECT_EQ(message_of<IllustratorError>([] { illustrator_com::resize_document(100, 100); }),
            "Illustrator does not need a document resize \xE2\x80\x94 the upscaled image is placed at the original "
            "size with four times the detail.");
}

}  // namespace
