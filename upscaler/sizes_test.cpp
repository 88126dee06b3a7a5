#include "upscaler/sizes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <string>

namespace fs = std::filesystem;
using local_upscale::png_size;
using local_upscale::preflight;
using local_upscale::suggest_tile;

namespace {

std::string header(std::uint32_t w, std::uint32_t h, const char* type = "IHDR") {
  std::string bytes = "\x89PNG\r\n\x1a\n";
  bytes += std::string("\x00\x00\x00\x0d", 4) + type;
  for (std::uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xff);
  }
  return bytes;
}

TEST(PngSize, ReadsTheHeaderOrAnswersZero) {
  std::random_device random;
  fs::path dir = fs::temp_directory_path() / ("vl png " + std::to_string(random()));
  fs::create_directories(dir / "folder.png");
  struct Case {
    const char* name;
    std::string bytes;  // written unless empty
    std::pair<std::int64_t, std::int64_t> size;
  };
  const Case cases[] = {
      {"art.png", header(913, 894) + std::string("\x08\x06\x00\x00\x00rest", 9), {913, 894}},
      {"exact24.png", header(913, 894), {913, 894}},
      {"short.png", header(913, 894).substr(0, 23), {0, 0}},
      {"photo.jpg", "\xff\xd8\xff\xe0" + std::string(40, '\0'), {0, 0}},
      {"zero-width.png", header(0, 77), {0, 77}},
      {"odd-chunk.png", header(16, 16, "IDAT"), {16, 16}},
      {"huge.png", header(0xffffffffu, 0x80000000u), {4294967295LL, 2147483648LL}},
      {"missing.png", "", {0, 0}},
      {"folder.png", "", {0, 0}},
  };
  for (const Case& c : cases) {
    if (!c.bytes.empty()) std::ofstream(dir / c.name, std::ios::binary) << c.bytes;
    EXPECT_EQ(png_size(dir / c.name), c.size) << c.name;
  }
  fs::remove_all(dir);
}

TEST(Preflight, AnswersTheSentencesOfItsExamples) {
  struct Case {
    std::int64_t w, h, scale;
    bool photoshop;
    const char* answer;
  };
  const Case cases[] = {
      {5000, 4000, 4, false,
       "5000x4000 at 4x is 320 megapixels (20000x16000). That is past what the upscaler can "
       "allocate. 3x is the most this image can take."},
      {10000, 8000, 3, false,
       "10000x8000 at 3x is 720 megapixels (30000x24000). That is past what the upscaler can "
       "allocate."},
      {40000, 40000, 4, false,
       "40000x40000 at 4x is 25,600 megapixels (160000x160000). That is past what the upscaler "
       "can allocate."},
      {8000, 8375, 2, false, ""},  // exactly 268.0
      {8000, 8376, 2, false,
       "8000x8376 at 2x is 268 megapixels (16000x16752). That is past what the upscaler can "
       "allocate."},
      {8000, 6000, 4, true,
       "8000x6000 at 4x would be 32000x24000, and Photoshop cannot hold a document past 30,000 "
       "px on a side. 3x fits."},
      {16000, 1000, 2, true,
       "16000x1000 at 2x would be 32000x2000, and Photoshop cannot hold a document past 30,000 "
       "px on a side. Upscale a selection instead of the whole document."},
      {7500, 7500, 4, true,
       "7500x7500 at 4x is 900 megapixels (30000x30000). That is past what the upscaler can "
       "allocate. 2x is the most this image can take."},
      {7500, 7500, 4, false,
       "7500x7500 at 4x is 900 megapixels (30000x30000). That is past what the upscaler can "
       "allocate. 2x is the most this image can take."},
      {0, 100, 4, true, ""},
      {100, -1, 4, false, ""},
      {20000, 15000, 1, false,
       "20000x15000 at 1x is 300 megapixels (20000x15000). That is past what the upscaler can "
       "allocate."},
      {31000, 100, 1, true,
       "31000x100 at 1x would be 31000x100, and Photoshop cannot hold a document past 30,000 px "
       "on a side. Upscale a selection instead of the whole document."},
      // Halves go to the even neighbour: 268.5 shows as 268, 269.5 as 270.
      {16000, 67125, 1, false,
       "16000x67125 at 1x is 1,074 megapixels (16000x67125). That is past what the upscaler can "
       "allocate."},
      {537, 500000, 1, false,
       "537x500000 at 1x is 268 megapixels (537x500000). That is past what the upscaler can "
       "allocate."},
      {539, 500000, 1, false,
       "539x500000 at 1x is 270 megapixels (539x500000). That is past what the upscaler can "
       "allocate."},
      // The largest sizes a PNG can declare overflow 32-bit and even 64-bit products.
      {4294967295LL, 4294967295LL, 4, false,
       "4294967295x4294967295 at 4x is 295,147,905,041,914 megapixels "
       "(17179869180x17179869180). That is past what the upscaler can allocate."},
      {4294967295LL, 1, 4, true,
       "4294967295x1 at 4x would be 17179869180x4, and Photoshop cannot hold a document past "
       "30,000 px on a side. Upscale a selection instead of the whole document."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(preflight(c.w, c.h, c.scale, c.photoshop), c.answer)
        << c.w << "x" << c.h << " at " << c.scale << " photoshop " << c.photoshop;
  }
  // Absurd factors, beyond every real size, still answer a sentence and never overflow.
  std::string absurd = preflight(4294967295LL, 4294967295LL, 4000000000000000000LL, false);
  EXPECT_EQ(absurd.rfind("4294967295x4294967295 at 4000000000000000000x is 295,147,905,", 0), 0u)
      << absurd;
  EXPECT_NE(absurd.find(" megapixels (17179869180000000000000000000x17179869180000000000000000000)."),
            std::string::npos)
      << absurd;
}

TEST(SuggestTile, StepsDownAtItsThresholds) {
  struct Case {
    std::int64_t w, h, scale;
    int tile;
  };
  const Case cases[] = {
      {2000, 2000, 4, 0},     // exactly 64.0
      {2001, 2000, 4, 256},   // 64.032
      {5787, 5787, 2, 256},   // 133.957
      {6700, 5000, 2, 256},   // exactly 134.0
      {5788, 5788, 2, 128},   // 134.004
      {0, 5000, 4, 0},
      {5000, 0, 4, 0},
      {-5, 5000, 4, 0},
      {4294967295LL, 4294967295LL, 4, 128},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suggest_tile(c.w, c.h, c.scale), c.tile) << c.w << "x" << c.h << " at " << c.scale;
  }
}

}  // namespace
