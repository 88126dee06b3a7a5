#include "upscaler/run.h"

#include <gtest/gtest.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/child_process.h"
#include "tests/support/temp_folder.h"
#include "text/path_utf8.h"
#include "upscaler/standin_fixture.h"

namespace fs = std::filesystem;
using namespace local_upscale;
using local_upscale::testing::StandinFixture;

namespace {

const std::string NO_GPU =
    "No Vulkan GPU was found, so the offline upscaler cannot run. Update your graphics driver, or "
    "use one of the online upscalers instead.";
const std::string OUT_OF_MEMORY =
    "The GPU ran out of memory on this image. Lower the tile size (try 256, then 128) or use a "
    "smaller scale.";
const std::string SILENT_FAILURE =
    "Offline upscale failed: the engine stopped without a message, which usually means it could "
    "not allocate memory for an image this size";

TEST(CommandLine, FollowsTheOfflineEnginesOrder) {
  Installation at = Installation::in("/opt/vl/upscaler");
  const std::string models = display_path(at.models_dir);
  auto with = [](auto change) {
    UpscaleOptions o;
    change(o);
    return o;
  };
  struct Case {
    const char* what;
    UpscaleOptions options;
    std::vector<std::string> tail;  // the arguments after "-n"
  };
  const Case cases[] = {
      {"defaults", {}, {"realesrgan-x4plus-anime", "-s", "4", "-f", "png"}},
      {"scale 5", with([](auto& o) { o.scale = 5; }), {"realesrgan-x4plus-anime", "-s", "4", "-f", "png"}},
      {"scale 2.9", with([](auto& o) { o.scale = 2.9; }), {"realesrgan-x4plus-anime", "-s", "2", "-f", "png"}},
      {"fmt PNG", with([](auto& o) { o.fmt = "PNG"; }), {"realesrgan-x4plus-anime", "-s", "4", "-f", "png"}},
      {"fmt empty", with([](auto& o) { o.fmt = ""; }), {"realesrgan-x4plus-anime", "-s", "4", "-f", "png"}},
      {"fmt tiff", with([](auto& o) { o.fmt = "tiff"; }), {"realesrgan-x4plus-anime", "-s", "4", "-f", "png"}},
      {"fmt JPG", with([](auto& o) { o.fmt = "JPG"; }), {"realesrgan-x4plus-anime", "-s", "4", "-f", "jpg"}},
      {"tile -64", with([](auto& o) { o.tile = -64; }), {"realesrgan-x4plus-anime", "-s", "4", "-f", "png"}},
      {"tile 256", with([](auto& o) { o.tile = 256; }),
       {"realesrgan-x4plus-anime", "-s", "4", "-f", "png", "-t", "256"}},
      {"tta and tile", with([](auto& o) { o.tta = true; o.tile = 128; }),
       {"realesrgan-x4plus-anime", "-s", "4", "-f", "png", "-t", "128", "-x"}},
      {"tta alone", with([](auto& o) { o.tta = true; }),
       {"realesrgan-x4plus-anime", "-s", "4", "-f", "png", "-x"}},
      {"unknown model", with([](auto& o) { o.model = "my model"; o.scale = 3; o.fmt = "webp"; }),
       {"my model", "-s", "3", "-f", "webp"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> expected = {"-i", "in put.png", "-o", "out put.png", "-m", models, "-n"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(detail::command_line(at, "in put.png", "out put.png", c.options), expected) << c.what;
  }
}

TEST(OutputLines, PercentagesAndBannerLinesAreRecognised) {
  struct Case {
    const char* line;
    bool percent;
    std::optional<int> value;
    bool banner;
  };
  const Case cases[] = {
      {"45.50%", true, 45, false},
      {"12.75%", true, 12, false},
      {"100%", true, 100, false},
      {"progress 7% of tiles", true, 7, false},
      {"1.2.3%", true, 2, false},  // the first match is "2.3%"
      {"5.%", false, {}, false},
      {"%", false, {}, false},
      {"99999999999999999999%", true, std::nullopt, false},  // found, but too big to convert
      {"[0 NVIDIA GeForce RTX 3060]  queueC=2[8]  queueG=0[16]  queueT=1[2]", false, {}, true},
      {"[12 Intel(R) UHD Graphics]", false, {}, true},
      {"the queueC=2 entry", false, {}, true},
      {"[0]  no space after the digits", false, {}, false},
      {"[x stuff]", false, {}, false},
      {"bugsbn1=0  bugbilz=1", false, {}, true},
      {"fp16-p/s/a=1/1/1", false, {}, true},
      {"int8-p/s/a=1/1/1", false, {}, true},
      {"subgroup=32", false, {}, true},
      {"queuec=2", false, {}, false},  // letter case matters
      {"vkAllocateMemory failed", false, {}, false},
  };
  for (const Case& c : cases) {
    detail::Percent p = detail::find_percent(c.line);
    EXPECT_EQ(p.found, c.percent) << c.line;
    EXPECT_EQ(p.value, c.value) << c.line;
    EXPECT_EQ(detail::is_banner(c.line), c.banner) << c.line;
  }
  // A run of digits as long as a line can be is judged in one pass.
  std::string digits(vl_platform::child_process::MAX_LINE_BYTES, '7');
  EXPECT_FALSE(detail::find_percent(digits).found);
  EXPECT_TRUE(detail::find_percent(digits + "%").found);
}

TEST(Friendly, NamesTheTwoCommonSituations) {
  const std::pair<const char*, std::string> cases[] = {
      {"vkCreateInstance failed -9", NO_GPU},
      {"found NO VULKAN DEVICE", NO_GPU},
      {"vkEnumeratePhysicalDevices failed", NO_GPU},
      {"VKALLOCATEMEMORY failed", OUT_OF_MEMORY},
      {"Out Of Memory", OUT_OF_MEMORY},
      {"failed to allocate 4 GB", OUT_OF_MEMORY},
      {"vkAllocateMemory failed / vkCreateInstance failed", NO_GPU},
      {"Model File Missing", "Offline upscale failed: Model File Missing"},
  };
  for (const auto& [detail, sentence] : cases) EXPECT_EQ(_friendly(detail), sentence) << detail;
}

// Writes a w x h RGBA PNG whose left half is fully transparent and right half opaque red.
void write_half_transparent_png(const fs::path& file, int w, int h) {
  std::vector<unsigned char> pixels(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* p = &pixels[(static_cast<std::size_t>(y) * w + x) * 4];
      p[0] = 220;
      p[1] = 20;
      p[2] = 20;
      p[3] = x < w / 2 ? 0 : 255;
    }
  }
  int length = 0;
  unsigned char* png = stbi_write_png_to_mem(pixels.data(), w * 4, w, h, 4, &length);
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<char*>(png), length);
  STBIW_FREE(png);
}

using vl_test::read_file;

class Upscale : public StandinFixture {
 protected:
  void SetUp() override {
    StandinFixture::SetUp();
    src_ = path("capture \xc3\xa9t\xc3\xa9 input.png");
    dst_ = path("result 2x.png");
    write_half_transparent_png(src_, 60, 40);
  }

  // The sentence that upscale() fails with, or "" when it succeeds.
  std::string failure(const UpscaleOptions& options = {}) {
    try {
      upscale(src_, dst_, options, at_);
      return "";
    } catch (const LocalUpscaleError& e) {
      return e.what();
    }
  }

  // Lets the stand-in print exactly `bytes` on its standard error and exit with `code`.
  void script(int code, const std::string& bytes) {
    fs::path file = path("script.txt");
    std::ofstream(file, std::ios::binary) << bytes;
    mode("script " + std::to_string(code) + " " + vl_text::utf8_of(file) + "\n");
  }

  fs::path src_, dst_;
};

TEST_F(Upscale, UpscalesKeepingTransparencyAndReportsEachTile) {
  fs::path args = path("args.txt");
  mode("args " + vl_text::utf8_of(args) + "\n");
  UpscaleOptions options;
  options.scale = 2;
  options.tile = 32;  // 2 x 2 tiles: 0, 25, 50 and 75 percent, then 100 at the end
  std::vector<int> seen;
  options.on_progress = [&](int p) { seen.push_back(p); };
  EXPECT_EQ(upscale(src_, dst_, options, at_), dst_);
  EXPECT_EQ(seen, (std::vector<int>{0, 25, 50, 75, 100}));

  std::string recorded;
  for (const auto& a : detail::command_line(at_, src_, dst_, options)) recorded += a + "\n";
  EXPECT_EQ(read_file(args), recorded);

  std::string png = read_file(dst_);
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png.data()),
                                                static_cast<int>(png.size()), &w, &h, &channels, 4);
  ASSERT_NE(pixels, nullptr);
  EXPECT_EQ(w, 120);
  EXPECT_EQ(h, 80);
  EXPECT_EQ(channels, 4);
  EXPECT_EQ(pixels[(10 * 120 + 5) * 4 + 3], 0);      // left: still transparent
  EXPECT_EQ(pixels[(10 * 120 + 115) * 4 + 3], 255);  // right: still opaque
  stbi_image_free(pixels);
}

TEST_F(Upscale, TurnsWhatTheEngineSaysIntoOneSentence) {
  std::string twelve;
  for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + "\n";
  std::string last_eight = "line 5";
  for (int i = 6; i <= 12; ++i) last_eight += " / line " + std::to_string(i);
  struct Case {
    const char* what;
    int code;
    std::string stderr_bytes;
    std::string sentence;
  };
  const Case cases[] = {
      {"the last eight lines", 1, twelve, "Offline upscale failed: " + last_eight},
      {"progress, banner and blank lines stay out of the tail", 1,
       "[0 Some GPU]  queueC=2[8]\n  45.50%  \n\n   \nsubgroup=32\n  real reason  \n99.99%\n",
       "Offline upscale failed: real reason"},
      {"every line ending", 1, "a\r\nb\rc\nd", "Offline upscale failed: a / b / c / d"},
      {"out of memory in any letter case", 1, "0.00%\nVKALLOCATEMEMORY failed\n", OUT_OF_MEMORY},
      {"no GPU wins over out of memory", 1, "vkAllocateMemory failed\nvkCreateInstance failed\n",
       NO_GPU},
      {"nothing said", 255, "0.00%\n", SILENT_FAILURE},
      {"exit 0 without a file or a word", 0, "0.00%\n50.00%\n",
       "The offline engine finished but wrote no file. "},
      {"exit 0 without a file", 0, "could not encode image x\n",
       "The offline engine finished but wrote no file. could not encode image x"},
      {"bytes that are not UTF-8", 3, "GPU \xff\xfe\n",
       "Offline upscale failed: GPU \xef\xbf\xbd\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    script(c.code, c.stderr_bytes);
    EXPECT_EQ(failure(), c.sentence) << c.what;
    EXPECT_FALSE(fs::exists(dst_)) << c.what;
  }
  // A very long line reaches the sentence cut to the longest line the seam hands out.
  script(1, std::string(3 * vl_platform::child_process::MAX_LINE_BYTES, 'z') + "\nend\n");
  EXPECT_EQ(failure(), "Offline upscale failed: " +
                           std::string(vl_platform::child_process::MAX_LINE_BYTES, 'z') + " / end");
}

TEST_F(Upscale, PercentagesReachTheProgressFunctionWithBlanksAround) {
  script(0, "  45.50%  \n\t7.25%\r\n");
  std::vector<int> seen;
  UpscaleOptions options;
  options.on_progress = [&](int p) { seen.push_back(p); };
  // The script writes no file, so the run fails, but only after the percentages were passed on.
  EXPECT_EQ(failure(options), "The offline engine finished but wrote no file. ");
  EXPECT_EQ(seen, (std::vector<int>{45, 7}));
}

TEST_F(Upscale, FaultModesOfTheOfflineEngine) {
  at_.stall_limit = std::chrono::milliseconds(300);
  const std::pair<const char*, std::string> cases[] = {
      {"fault novulkan", NO_GPU},
      {"fault oom", OUT_OF_MEMORY},
      {"fault nooutput", "The offline engine finished but wrote no file. "},
      {"fault crash", SILENT_FAILURE},
      {"fault hang",
       "The offline engine stopped responding: it reported no progress and did no work for 1 "
       "second, so it was stopped. Try a smaller tile size (256, then 128) or a smaller scale, or upscale a "
       "selection instead of the whole document."},
  };
  for (const auto& [directive, sentence] : cases) {
    mode(std::string(directive) + "\n");
    auto begun = std::chrono::steady_clock::now();
    EXPECT_EQ(failure(), sentence) << directive;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20)) << directive;
  }
}

TEST_F(Upscale, AnEngineThatWorksWithoutAWordPastTheStallLimitFinishes) {
  // As after its last percentage while it encodes a large output: silent, but using the
  // processor. Only a child that is silent and idle for the whole limit is stuck.
  at_.stall_limit = std::chrono::milliseconds(500);
  mode("busy 2500\n");
  std::vector<int> seen;
  UpscaleOptions options;
  options.on_progress = [&](int p) { seen.push_back(p); };
  EXPECT_EQ(failure(options), "");
  EXPECT_TRUE(fs::exists(dst_));
  EXPECT_EQ(seen, (std::vector<int>{0, 100}));
}

TEST_F(Upscale, SlowOutputWithinTheStallLimitFinishes) {
  at_.stall_limit = std::chrono::seconds(5);
  mode("delay 100\n");
  UpscaleOptions options;
  options.tile = 32;
  EXPECT_EQ(failure(options), "");
  EXPECT_TRUE(fs::exists(dst_));
}

TEST_F(Upscale, RelativePathsMeanTheCallersWorkingFolder) {
  // The offline engine runs in its own folder, so it must be handed paths that do not depend
  // on the working folder.
  fs::path args = path("args.txt");
  mode("args " + vl_text::utf8_of(args) + "\n");
  fs::path work = path("work");
  fs::create_directories(work);
  write_half_transparent_png(work / "in.png", 20, 10);
  const fs::path before = fs::current_path();
  fs::current_path(work);
  std::string sentence;
  fs::path answer;
  try {
    answer = upscale("in.png", "out.png", {}, at_);
  } catch (const LocalUpscaleError& e) {
    sentence = e.what();
  }
  fs::current_path(before);
  EXPECT_EQ(sentence, "");
  EXPECT_EQ(answer, fs::path("out.png"));  // answered as it was given
  EXPECT_TRUE(fs::is_regular_file(work / "out.png"));
  EXPECT_FALSE(fs::exists(at_.upscaler_dir / "out.png"));
  std::vector<std::string> received;
  std::istringstream lines(read_file(args));
  for (std::string line; std::getline(lines, line);) received.push_back(line);
  ASSERT_GE(received.size(), 4u);
  EXPECT_EQ(received[0], "-i");
  EXPECT_EQ(received[1], vl_text::utf8_of(fs::absolute(work / "in.png")));
  EXPECT_EQ(received[2], "-o");
  EXPECT_EQ(received[3], vl_text::utf8_of(fs::absolute(work / "out.png")));
}

TEST_F(Upscale, ChecksTheInstallationThenTheInputBeforeStarting) {
  fs::path args = path("args.txt");
  mode("args " + vl_text::utf8_of(args) + "\n");
  fs::path missing = path("nowhere.png");
  try {
    upscale(missing, dst_, {}, at_);
    ADD_FAILURE() << "no error";
  } catch (const LocalUpscaleError& e) {
    EXPECT_EQ(std::string(e.what()), "Input image not found: " + vl_text::utf8_of(missing));
  }
  EXPECT_FALSE(fs::exists(args));  // nothing was started

  // A model name that would lead out of the models folder is refused before anything starts.
  for (const char* model : {"../../secrets/x", "..\\x", "C:x", ".."}) {
    UpscaleOptions options;
    options.model = model;
    EXPECT_EQ(failure(options), std::string("The offline model name is not valid: ") + model +
                                    ". Choose one of the offered models.");
  }
  EXPECT_FALSE(fs::exists(args));

  fs::remove(at_.exe);
  try {
    upscale(missing, dst_, {}, at_);
    ADD_FAILURE() << "no error";
  } catch (const LocalUpscaleError& e) {
    EXPECT_EQ(std::string(e.what()), missing_reason(at_));
    EXPECT_NE(missing_reason(at_), "");
  }
}

TEST_F(Upscale, AProgramTheSystemCannotStartIsReportedWithTheSystemsWords) {
  std::ofstream(at_.exe, std::ios::binary | std::ios::trunc) << "this is not a program\n";
  try {
    upscale(src_, dst_, {}, at_);
    ADD_FAILURE() << "no error";
  } catch (const LocalUpscaleError& e) {
    std::string text = e.what();
    const std::string start = "Could not start the offline engine: ";
    EXPECT_EQ(text.rfind(start, 0), 0u) << text;
    EXPECT_GT(text.size(), start.size()) << text;
    // The system's refusal stays attached as the cause.
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE() << "no cause";
    } catch (const vl_platform::child_process::StartFailed&) {
    }
  }
}

TEST_F(Upscale, AFailingProgressFunctionEndsTheRunAndItsChild) {
  mode("delay 20\n");
  UpscaleOptions options;
  options.tile = 32;
  int calls = 0;
  options.on_progress = [&](int) {
    ++calls;
    if (calls == 1) throw std::invalid_argument("ignored");
    throw std::runtime_error("the panel went away");
  };
  EXPECT_THROW(upscale(src_, dst_, options, at_), std::runtime_error);
  EXPECT_EQ(calls, 2);
}

}  // namespace
