// The offline upscale's job: its options, and its body with a bridge that fakes the capture's
// pixel size, running the stand-in offline engine.

#include "engine/offline_job.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/offline_test_support.h"
#include "tests/support/temp_folder.h"
#include "text/path_utf8.h"
#include "upscaler/local_upscale.h"
#include "upscaler/sizes.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::StandinMode;

const std::string ELLIPSIS = "\xE2\x80\xA6";
const std::string ARROW = "\xE2\x86\x92";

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
