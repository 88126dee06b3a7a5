// The offline upscale: its options, and the job from the panel's call through the simulated
// Illustrator and the stand-in offline engine to a placed image.

#include "engine/offline.h"
#include "engine/api_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <thread>

#include "engine/api.h"
#include "engine/api_test_peer.h"
#include "engine/errors.h"
#include "engine/result_files.h"
#include "engine/wire.h"
#include "standins/illustrator/testing.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "text/path_utf8.h"
#include "upscaler/local_upscale.h"
#include "upscaler/sizes.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;

const std::string ELLIPSIS = "\xE2\x80\xA6";
const std::string ARROW = "\xE2\x86\x92";

// Chooses the stand-in offline engine's behaviour for this process and the children it starts,
// through the variable the stand-in reads; cleared again when the object goes.
class StandinMode {
 public:
  explicit StandinMode(const std::string& directives) { set(directives); }
  ~StandinMode() { set(""); }

 private:
  static void set(const std::string& value) {
#ifdef _WIN32
    _putenv_s("VL_REALESRGAN_STANDIN", value.c_str());
#else
    setenv("VL_REALESRGAN_STANDIN", value.c_str(), 1);
#endif
  }
};

TEST(OfflineOptions, ConvertThePanelsParameters) {
  struct Case {
    const char* params;
    OfflineOptions options;
  };
  const Case cases[] = {
      {"null", {"realesrgan-x4plus-anime", 4, "png", false, 0, true}},
      {"{}", {"realesrgan-x4plus-anime", 4, "png", false, 0, true}},
      {R"({"whole": null})", {"realesrgan-x4plus-anime", 4, "png", false, 0, false}},
      {R"({"whole": false, "tta": 1})", {"realesrgan-x4plus-anime", 4, "png", true, 0, false}},
      {R"({"whole": 0, "model": "realesr-animevideov3", "scale": " 2 "})",
       {"realesr-animevideov3", 2, "png", false, 0, false}},
      {R"({"scale": 2.9, "fmt": "JPG", "tile": "256"})", {"realesrgan-x4plus-anime", 2, "jpg", false, 256, true}},
      // What runs is what is named and placed: a factor of 5 runs as 4x.
      {R"({"scale": 5, "fmt": "tiff", "tile": -64})", {"realesrgan-x4plus-anime", 4, "png", false, -64, true}},
      {R"({"fmt": "../../Desktop/x", "model": 7})", {"7", 4, "png", false, 0, true}},
  };
  for (const Case& c : cases) {
    Value params = json::parse(c.params);
    EXPECT_EQ(offline_options(params.is_null() ? Value::object() : params), c.options) << c.params;
  }
  EXPECT_EQ(offline_label(offline_options(Value::object())), "Offline upscale 4x - no credits");
  for (const char* bad : {R"({"scale": "big"})", R"({"tile": [1]})", R"({"scale": "2.5"})"}) {
    EXPECT_THROW(offline_options(json::parse(bad)), RequestRefused) << bad;
  }
}

// A 10 x 10 pt square at (10, 20) in a document of one artboard, selected.
json square_document() {
  return one_document({{{"id", 1}, {"kind", "rect"}, {"bounds", {10, 20, 20, 10}}, {"fill", "#c83232"}}}, {1});
}

class OfflineJob : public ::testing::Test {
 protected:
  OfflineJob() : api_(files()) {}

  // The simulated Illustrator is always there for these tests (linked in off Windows, registered
  // by the fixture on Windows), so one that cannot reach it has a broken set-up and fails rather
  // than passing as skipped. Call once the test's scene is in place.
  ::testing::AssertionResult illustrator_reachable() {
    auto reached = std::make_shared<std::promise<std::string>>();  // the failure, "" for none
    auto answer = reached->get_future();
    ApiTestPeer::enqueue(api_, Job{"reach", [reached]() -> Value {
                        try {
                          vl_platform::automation::create("Illustrator.Application");
                          reached->set_value("");
                        } catch (const std::exception& e) {
                          reached->set_value(e.what());
                        }
                        return Value();
                      },
                      Job::Kind::illustrator_request});
    if (!vl_test::wait_ready(answer, "the worker to try Illustrator"))
      return ::testing::AssertionFailure() << "the worker never tried to reach Illustrator";
    std::string failure = answer.get();
    if (failure.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the simulated Illustrator cannot be reached: " << failure;
  }


  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }

  // Waits until no user job is queued or running, and answers every line said meanwhile.
  Value run_to_end(const Value& params) {
    Value answer = api_.run_local(params);
    EXPECT_EQ(to_wire(answer), R"({"ok": true})");
    Value lines = Value::array();
    Value record;
    vl_test::wait_until(
        [&] {
          record = api_.poll();
          for (const auto& l : record["lines"]) lines.push_back(l);
          return !record["done"].is_null();
        },
        "the offline run to end", 5ms);
    done_ = record["done"];
    return lines;
  }

  vl_test::TempFolder dir_;
  Api api_;
  // Made reachable on the worker thread, where the job's automation calls run.
  testing::SimulatedIllustrator sim_{api_};
  Value done_;
};

TEST_F(OfflineJob, UpscalesTheSelectionAndPlacesItAtScaleTimesTheCapture) {
  SceneFile scene(square_document());
  ASSERT_TRUE(illustrator_reachable());
  api_.client().set_token(std::string("session"));
  Value lines = run_to_end(json{{"whole", false}, {"scale", 2}, {"tile", 32}, {"ppi", 300}});

  ASSERT_EQ(done_["ok"], true) << to_wire(done_) << to_wire(lines);
  // The RunResult of an offline upscale: its file and no layers, and no account.
  ASSERT_EQ(done_.size(), 3u) << to_wire(done_);
  std::string output = done_["files"][0];
  EXPECT_EQ(to_wire(done_), to_wire(Value({{"ok", true}, {"files", {output}}, {"layers", 0}})));
  fs::path out = vl_text::path_from_utf8(output);
  EXPECT_EQ(out.parent_path(), dir_ / "results");
  std::string name = vl_text::utf8_of(out.filename());
  EXPECT_EQ(name.rfind("offline-upscale-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 7), "-2x.png") << name;
  fs::path input = out.parent_path() / vl_text::path_from_utf8(name.substr(0, name.size() - 7) + "-input.png");
  EXPECT_TRUE(fs::exists(input));

  // 10 pt at 300 ppi is 41 pixels; 32-pixel tiles make four of them.
  EXPECT_EQ(local_upscale::png_size(input), (std::pair<std::int64_t, std::int64_t>{41, 41}));
  EXPECT_EQ(local_upscale::png_size(out), (std::pair<std::int64_t, std::int64_t>{82, 82}));
  EXPECT_EQ(to_wire(lines),
            to_wire(Value({ARROW + " Offline upscale 2x - no credits", "Capturing the selection" + ELLIPSIS,
                           "Source 41x41 " + ARROW + " 82x82", "Upscaling" + ELLIPSIS + " 0%",
                           "Upscaling" + ELLIPSIS + " 25%", "Upscaling" + ELLIPSIS + " 50%",
                           "Upscaling" + ELLIPSIS + " 75%", "Upscaling" + ELLIPSIS + " 100%",
                           "Placing the result back" + ELLIPSIS, "Done. Saved: " + output})));

  // Placed over the square, twice its size, growing to the right and downward.
  json placed = scene.items().back();
  EXPECT_EQ(placed["kind"], "placed");
  EXPECT_EQ(placed["name"], "VL Offline 2x");
  EXPECT_EQ(placed["file"], vl_text::utf8_of(fs::absolute(out)));
  EXPECT_EQ(placed["bounds"], json({10, 20, 30, 0}));
}

TEST_F(OfflineJob, TwoRunsBegunInOneSecondKeepTwoSetsOfFiles) {
  SceneFile scene(square_document());
  ASSERT_TRUE(illustrator_reachable());
  std::time_t second = 1714000000;
  ApiTestPeer::change_seams(api_, [second](ApiSeams& s) { s.stamp_clock = [second] { return second; }; });
  const std::string stamp = result_stamp(second);
  api_.client().set_token(std::string("session"));

  // The two runs capture the square at different resolutions, so that each file shows whose it
  // is: 20 pixels at 144 ppi, 10 at 72. Placed without reveal, the square stays selected.
  std::vector<fs::path> outputs;
  for (int ppi : {144, 72}) {
    Value lines = run_to_end(json{{"whole", false}, {"scale", 2}, {"ppi", ppi}, {"reveal", nullptr}});
    ASSERT_EQ(done_["ok"], true) << to_wire(done_) << to_wire(lines);
    outputs.push_back(vl_text::path_from_utf8(done_["files"][0].get<std::string>()));
  }
  const fs::path results = dir_ / "results";
  EXPECT_EQ(outputs[0], results / ("offline-upscale-" + stamp + "-2x.png"));
  EXPECT_EQ(outputs[1], results / ("offline-upscale-" + stamp + "-2-2x.png"));
  EXPECT_EQ(local_upscale::png_size(results / ("offline-upscale-" + stamp + "-input.png")).first, 20);
  EXPECT_EQ(local_upscale::png_size(results / ("offline-upscale-" + stamp + "-2-input.png")).first, 10);

  // Each placed image is linked to its own output, which still holds that run's upscale.
  json items = scene.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1]["file"], vl_text::utf8_of(fs::absolute(outputs[0])));
  EXPECT_EQ(items[2]["file"], vl_text::utf8_of(fs::absolute(outputs[1])));
  EXPECT_EQ(local_upscale::png_size(outputs[0]).first, 40);
  EXPECT_EQ(local_upscale::png_size(outputs[1]).first, 20);
}

TEST_F(OfflineJob, WithoutParametersTheWholeArtboardIsCaptured) {
  SceneFile scene(square_document());
  ASSERT_TRUE(illustrator_reachable());
  api_.client().set_token(std::string("session"));
  // Only the resolution is lowered, to keep the run short.
  Value lines = run_to_end(json{{"ppi", 5}});
  ASSERT_EQ(done_["ok"], true) << to_wire(done_) << to_wire(lines);
  EXPECT_EQ(lines[0], ARROW + " Offline upscale 4x - no credits");
  EXPECT_EQ(lines[1], "Capturing the whole document" + ELLIPSIS);
  // The artboard of 612 x 792 pt at the lowest resolution, 36 ppi.
  EXPECT_EQ(lines[2], "Source 306x396 " + ARROW + " 1224x1584");
  EXPECT_EQ(scene.items().back()["bounds"], json({0, 792, 2448, -2376}));
}

TEST_F(OfflineJob, RefusesBeforeQueueing) {
  EXPECT_THROW(api_.run_local(json{{"scale", 2}}), SignInRequired);
  api_.client().set_token(std::string("session"));
  EXPECT_THROW(api_.run_local(json{{"tile", "huge"}}), RequestRefused);
  EXPECT_THROW(api_.run_local(json{{"ppi", "high"}}), RequestRefused);
  EXPECT_EQ(api_._busy_label(), "");
}

TEST_F(OfflineJob, AFailureOfTheOfflineEngineEndsTheRunWithItsSentence) {
  SceneFile scene(square_document());
  ASSERT_TRUE(illustrator_reachable());
  api_.client().set_token(std::string("session"));
  StandinMode mode("fault novulkan");
  Value lines = run_to_end(json{{"whole", false}});
  const std::string sentence =
      "No Vulkan GPU was found, so the offline upscaler cannot run. Update your graphics driver, or "
      "use one of the online upscalers instead.";
  EXPECT_EQ(to_wire(done_), to_wire(Value({{"ok", false}, {"error", sentence}})));
  EXPECT_EQ(lines.back(), "Failed: " + sentence);
  EXPECT_EQ(scene.items().size(), 1u);  // nothing placed
}

// The job with a capture of a chosen pixel size: the fake bridge writes only a PNG header.
class OfflineJobSizes : public ::testing::Test {
 protected:
  OfflineBridge bridge_of(std::uint32_t w, std::uint32_t h) {
    OfflineBridge bridge;
    bridge.capture = [w, h](const fs::path& file, int, bool) {
      std::string bytes = "\x89PNG\r\n\x1a\n";
      bytes += std::string("\x00\x00\x00\x0dIHDR", 8);
      for (std::uint32_t v : {w, h}) {
        for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xff);
      }
      if (w == 0 && h == 0) bytes = "not a png at all";
      std::ofstream(file, std::ios::binary) << bytes;
      illustrator_com::CaptureInfo info;
      info.path = file;
      info.bounds = {0, 100, 100, 0};
      return info;
    };
    bridge.place = [this](const fs::path&, const illustrator_com::BoundsTuple&,
                          const illustrator_com::PlaceOptions&) { ++placed_; };
    return bridge;
  }

  // Runs the job; answers the lines and the failure's sentence ("" when it succeeded).
  std::pair<std::vector<std::string>, std::string> run(const OfflineOptions& opts, const OfflineBridge& bridge) {
    std::vector<std::string> lines;
    try {
      run_offline_job([&](std::string_view l) { lines.emplace_back(l); }, dir_ / "results", opts, 300, true, bridge);
      return {lines, ""};
    } catch (const local_upscale::LocalUpscaleError& e) {
      return {lines, e.what()};
    }
  }

  std::vector<std::string> recorded_args() {
    std::ifstream in(args_, std::ios::binary);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  vl_test::TempFolder dir_;
  fs::path args_ = dir_ / "args.txt";
  int placed_ = 0;
};

TEST_F(OfflineJobSizes, AnOutputPastTheLimitIsRefusedBeforeTheEngineStarts) {
  StandinMode mode("args " + vl_text::utf8_of(args_));
  OfflineOptions opts = offline_options(json{{"whole", false}});
  auto [lines, failure] = run(opts, bridge_of(5000, 4000));
  EXPECT_EQ(failure,
            "5000x4000 at 4x is 320 megapixels (20000x16000). That is past what the upscaler can "
            "allocate. 3x is the most this image can take.");
  EXPECT_EQ(lines, std::vector<std::string>{"Capturing the selection" + ELLIPSIS});
  EXPECT_FALSE(fs::exists(args_));  // the offline engine never started
  int inputs = 0, outputs = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "results")) {
    (vl_text::utf8_of(e.path().filename()).find("-input.png") != std::string::npos ? inputs : outputs)++;
  }
  EXPECT_EQ(inputs, 1);   // the capture stays
  EXPECT_EQ(outputs, 0);  // and nothing else was written
}

TEST_F(OfflineJobSizes, TheTileIsSuggestedOnlyWhenThePanelLeftItAtZero) {
  struct Case {
    std::int64_t tile;
    std::uint32_t w, h;
    const char* tiling_line;        // "" for none
    const char* passed;             // the -t value, "" for none
  };
  const Case cases[] = {
      {0, 2001, 2000, "Large canvas - tiling at 256px.", "256"},
      {0, 5788, 5788, "Large canvas - tiling at 128px.", "128"},
      {0, 2000, 2000, "", ""},
      {512, 5788, 5788, "", "512"},
      {-1, 5788, 5788, "", ""},
  };
  for (const Case& c : cases) {
    StandinMode mode("args " + vl_text::utf8_of(args_));
    OfflineOptions opts = offline_options(json{{"tile", c.tile}, {"scale", c.w == 5788 ? 2 : 4}});
    auto [lines, failure] = run(opts, bridge_of(c.w, c.h));
    std::vector<std::string> expected = {"Capturing the whole document" + ELLIPSIS};
    if (*c.tiling_line) expected.push_back(c.tiling_line);
    expected.push_back("Source " + std::to_string(c.w) + "x" + std::to_string(c.h) + " " + ARROW + " " +
                       std::to_string(c.w * opts.scale) + "x" + std::to_string(c.h * opts.scale));
    EXPECT_EQ(lines, expected) << c.tile << " " << c.w;
    // The stand-in cannot read a file that is only a header; that it ran is what counts here.
    EXPECT_NE(failure, "") << c.tile;
    auto args = recorded_args();
    auto t = std::find(args.begin(), args.end(), "-t");
    EXPECT_EQ(t == args.end() ? std::string() : *(t + 1), c.passed) << c.tile << " " << c.w;
    fs::remove(args_);
  }
}

TEST_F(OfflineJobSizes, AnUnreadableCaptureSkipsTheChecksAndStillRuns) {
  StandinMode mode("args " + vl_text::utf8_of(args_));
  auto [lines, failure] = run(offline_options(json::object()), bridge_of(0, 0));
  EXPECT_EQ(lines, std::vector<std::string>{"Capturing the whole document" + ELLIPSIS});
  EXPECT_TRUE(fs::exists(args_));
  auto args = recorded_args();
  EXPECT_EQ(std::find(args.begin(), args.end(), "-t"), args.end());
}

TEST_F(OfflineJobSizes, OneLinePerNewPercentageAndASingleHundred) {
  // A real capture is needed for a successful run: a small PNG of the stand-in's own making.
  OfflineBridge bridge = bridge_of(1, 1);
  bridge.capture = [](const fs::path& file, int, bool) {
    local_upscale::_tiny_png(file, 410);  // 13 x 13 tiles of 32 pixels: 169 progress lines
    illustrator_com::CaptureInfo info;
    info.bounds = {0, 100, 100, 0};
    return info;
  };
  StandinMode mode("finally 100.00%");
  OfflineOptions opts = offline_options(json{{"scale", 2}, {"tile", 32}});
  auto [lines, failure] = run(opts, bridge);
  ASSERT_EQ(failure, "");
  std::vector<std::string> percents;
  for (const auto& l : lines) {
    if (l.rfind("Upscaling", 0) == 0) percents.push_back(l.substr(std::string("Upscaling" + ELLIPSIS + " ").size()));
  }
  ASSERT_FALSE(percents.empty());
  EXPECT_EQ(percents.front(), "0%");
  EXPECT_EQ(percents.back(), "100%");
  EXPECT_EQ(std::count(percents.begin(), percents.end(), "100%"), 1);
  for (std::size_t i = 1; i < percents.size(); ++i) EXPECT_NE(percents[i], percents[i - 1]);
  EXPECT_LE(percents.size(), 101u);
  EXPECT_EQ(placed_, 1);
}

}  // namespace
}  // namespace vl_cep_engine
