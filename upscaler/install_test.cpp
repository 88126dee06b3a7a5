#include "upscaler/install.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>

#include "platform/paths.h"

namespace fs = std::filesystem;
using namespace local_upscale;

namespace {

class InstallCheck : public ::testing::Test {
 public:
  void SetUp() override {
    std::random_device random;
    root_ = fs::temp_directory_path() / ("vl install " + std::to_string(random()));
    fs::create_directories(root_);
    at_ = Installation::in(root_ / "upscaler");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  fs::path root_;
  Installation at_;
};

TEST_F(InstallCheck, NamesWhatIsMissingEngineFirst) {
  const std::string no_engine =
      "The offline engine is not installed. Expected: " + display_path(at_.exe);
  const std::string no_models =
      "The offline models are missing. Expected .bin files in: " + display_path(at_.models_dir);
  struct Case {
    const char* what;
    void (*arrange)(InstallCheck&);
    bool engine_missing;  // otherwise the models are missing, or nothing when both flags are off
    bool models_missing;
  };
  const Case cases[] = {
      {"nothing at all", [](InstallCheck&) {}, true, false},
      {"models but no engine", [](InstallCheck& t) { t.touch(t.at_.models_dir / "a.bin"); }, true,
       false},
      {"a folder named like the engine",
       [](InstallCheck& t) {
         fs::create_directories(t.at_.exe);
         t.touch(t.at_.models_dir / "a.bin");
       },
       true, false},
      {"engine without a models folder", [](InstallCheck& t) { t.touch(t.at_.exe); }, false, true},
      {"models folder with other files only",
       [](InstallCheck& t) {
         t.touch(t.at_.exe);
         t.touch(t.at_.models_dir / "a.param");
         t.touch(t.at_.models_dir / "bin");
         t.touch(t.at_.models_dir / "a.bin.txt");
       },
       false, true},
      {"models named in capitals",
       [](InstallCheck& t) {
         t.touch(t.at_.exe);
         t.touch(t.at_.models_dir / "MODEL.BIN");
       },
       false, false},
      {"a complete installation",
       [](InstallCheck& t) {
         t.touch(t.at_.exe);
         t.touch(t.at_.models_dir / "realesrgan-x4plus.bin");
       },
       false, false},
  };
  for (const Case& c : cases) {
    std::error_code ignored;
    fs::remove_all(root_ / "upscaler", ignored);
    c.arrange(*this);
    std::string expected = c.engine_missing ? no_engine : c.models_missing ? no_models : "";
    EXPECT_EQ(missing_reason(at_), expected) << c.what;
    EXPECT_EQ(is_available(at_), expected.empty()) << c.what;
  }
}

TEST(InstallLayout, LivesBesideTheRunningProgram) {
  fs::path program_folder =
      vl_platform::paths::final_path(vl_platform::paths::program_path()).value().parent_path();
  EXPECT_EQ(BASE, program_folder);
  EXPECT_TRUE(BASE.is_absolute());
  EXPECT_EQ(UPSCALER_DIR, BASE / "upscaler");
  EXPECT_EQ(EXE, UPSCALER_DIR / EXE_NAME);
  EXPECT_EQ(MODELS_DIR, UPSCALER_DIR / "models");
  EXPECT_EQ(installed().exe, EXE);
  EXPECT_EQ(installed().stall_limit, STALL_LIMIT);
  EXPECT_EQ(installed().probe_limit, std::chrono::seconds(40));
#ifdef _WIN32
  EXPECT_EQ(EXE.filename(), "realesrgan-ncnn-vulkan.exe");
  EXPECT_EQ(display_path(EXE).find('/'), std::string::npos);  // the platform's own form
#else
  EXPECT_EQ(EXE.filename(), "realesrgan-ncnn-vulkan");
#endif
  // The build installs the stand-in offline engine there, so the real check passes here.
  EXPECT_EQ(missing_reason(), "");
  EXPECT_TRUE(is_available());
}

TEST(Tables, KeepTheirOrderAndDefaults) {
  ASSERT_EQ(MODELS.size(), 3u);
  EXPECT_EQ(MODELS[0].name, "realesrgan-x4plus-anime");
  EXPECT_EQ(MODELS[0].label, "Artwork / Logos");
  EXPECT_EQ(MODELS[0].native_scale, 4);
  EXPECT_EQ(MODELS[1].name, "realesrgan-x4plus");
  EXPECT_EQ(MODELS[1].label, "Photo");
  EXPECT_EQ(MODELS[2].name, "realesr-animevideov3");
  EXPECT_EQ(MODELS[2].label, "Fast");
  EXPECT_EQ(MODELS[2].note,
            "Quickest pass, and the only model with real x2 and x3 weights. Softer result.");
  EXPECT_EQ(MODELS[2].native_scale, 0);
  EXPECT_EQ((std::vector<int>(SCALES.begin(), SCALES.end())), (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(FORMATS[0], "png");
  EXPECT_EQ(FORMATS[1], "jpg");
  EXPECT_EQ(FORMATS[2], "webp");
  EXPECT_EQ(DEFAULT_MODEL, MODELS[0].name);
  EXPECT_EQ(DEFAULT_SCALE, 4);
  EXPECT_EQ(DEFAULT_FORMAT, "png");
}

TEST(Tables, ModelByNameMatchesExactlyElseTheFirst) {
  EXPECT_EQ(&model_by_name("realesr-animevideov3"), &MODELS[2]);
  EXPECT_EQ(&model_by_name("realesrgan-x4plus"), &MODELS[1]);
  for (const char* other : {"unknown", "", "REALESR-ANIMEVIDEOV3", "realesrgan-x4plus "}) {
    EXPECT_EQ(&model_by_name(other), &MODELS[0]) << other;
  }
}

TEST(Tables, NormalisesScaleAndFormatAsARunUsesThem) {
  const std::pair<double, int> scales[] = {
      {2, 2},  {3, 3},   {4, 4},  {2.9, 2}, {3.99, 3}, {5, 4}, {1, 4}, {0, 4}, {-2, 4},
      {1e300, 4}, {std::numeric_limits<double>::quiet_NaN(), 4},
      {std::numeric_limits<double>::infinity(), 4}};
  for (auto [given, used] : scales) EXPECT_EQ(normalize_scale(given), used) << given;
  const std::pair<const char*, const char*> formats[] = {
      {"png", "png"}, {"jpg", "jpg"}, {"webp", "webp"}, {"PNG", "png"}, {"JPG", "jpg"},
      {"WebP", "webp"}, {"", "png"}, {"tiff", "png"}, {"jpeg", "png"}, {" png", "png"},
      {"../../x", "png"}};
  for (auto [given, used] : formats) EXPECT_EQ(normalize_format(given), used) << given;
}

}  // namespace
