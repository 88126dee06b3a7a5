#include "upscaler/gpu_probe.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"
#include "text/path_utf8.h"
#include "upscaler/sizes.h"
#include "upscaler/standin_fixture.h"

namespace fs = std::filesystem;
using namespace local_upscale;
using local_upscale::testing::StandinFixture;

namespace {

using vl_test::read_file;

// The image data inside the IDAT chunk of a file written by _tiny_png, decompressed.
std::string idat_pixels(const std::string& png, std::size_t expected) {
  std::size_t at = png.find("IDAT");
  std::size_t length = (static_cast<unsigned char>(png[at - 2]) << 8) |
                       static_cast<unsigned char>(png[at - 1]);
  std::string out(expected, '\0');
  uLongf size = static_cast<uLongf>(expected);
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                       reinterpret_cast<const Bytef*>(png.data() + at + 4), static_cast<uLong>(length)),
            Z_OK);
  out.resize(size);
  return out;
}

class TinyPng : public StandinFixture {};

TEST_F(TinyPng, SixteenSquareIsTheExactSeventySevenBytes) {
  fs::path file = path("tiny.png");
  std::ofstream(file) << "an older, longer file that must be replaced entirely";
  _tiny_png(file);
  std::string png = read_file(file);
  ASSERT_EQ(png.size(), 77u);
  const std::string head("\x89PNG\r\n\x1a\n"
                         "\x00\x00\x00\x0dIHDR\x00\x00\x00\x10\x00\x00\x00\x10\x08\x02\x00\x00\x00"
                         "\x90\x91\x68\x36",
                         33);
  const std::string tail("\x00\x00\x00\x00IEND\xae\x42\x60\x82", 12);
  EXPECT_EQ(png.substr(0, 33), head);
  EXPECT_EQ(png.substr(65), tail);
  EXPECT_EQ(png.substr(33, 8), std::string("\x00\x00\x00\x14IDAT", 8));  // 20 bytes of data
  std::string line = std::string(1, '\0');
  for (int i = 0; i < 16; ++i) line += "\x80\x80\x80";
  std::string image;
  for (int i = 0; i < 16; ++i) image += line;
  EXPECT_EQ(idat_pixels(png, 784), image);
  EXPECT_EQ(png_size(file), (std::pair<std::int64_t, std::int64_t>{16, 16}));
}

TEST_F(TinyPng, OneSquareHoldsOneGreyPixel) {
  fs::path file = path("one.png");
  _tiny_png(file, 1);
  std::string png = read_file(file);
  EXPECT_EQ(idat_pixels(png, 4), std::string("\x00\x80\x80\x80", 4));
  EXPECT_EQ(png_size(file), (std::pair<std::int64_t, std::int64_t>{1, 1}));
  EXPECT_THROW(_tiny_png(path("no such folder") / "x.png"), std::ios_base::failure);
}

class GpuProbe : public StandinFixture {
 protected:
  // Lets the stand-in record its arguments, to learn the probe's folder and command line.
  fs::path record_args(const std::string& more = "") {
    fs::path args = path("args.txt");
    mode("args " + vl_text::utf8_of(args) + "\n" + more);
    return args;
  }

  static std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  static fs::path probe_folder(const std::vector<std::string>& args) {
    return vl_text::path_from_utf8(args.at(1)).parent_path();
  }
};

TEST_F(GpuProbe, AWorkingEngineAnswersTrueAndLeavesNothingBehind) {
  fs::path args = record_args();
  detail::VulkanProbe probe(at_);
  EXPECT_TRUE(probe.ok());
  auto seen = lines_of(read_file(args));
  ASSERT_EQ(seen.size(), 12u);
  fs::path folder = probe_folder(seen);
  EXPECT_EQ(folder.filename().string().rfind("vl_vk_", 0), 0u);
  EXPECT_EQ(vl_text::path_from_utf8(seen[1]).filename(), "p.png");
  EXPECT_EQ(vl_text::path_from_utf8(seen[3]).filename(), "o.png");
  EXPECT_EQ(std::vector<std::string>(seen.begin() + 4, seen.end()),
            (std::vector<std::string>{"-m", display_path(at_.models_dir), "-n",
                                      "realesrgan-x4plus-anime", "-s", "2", "-f", "png"}));
  EXPECT_FALSE(fs::exists(folder));

  // The answer is kept: a broken engine afterwards changes nothing.
  fs::remove(at_.exe);
  EXPECT_TRUE(probe.ok());
}

TEST_F(GpuProbe, FailuresAnswerFalseAndAreKept) {
  at_.probe_limit = std::chrono::milliseconds(300);
  for (const char* fault : {"fault novulkan", "fault nooutput", "fault hang", "fault crash"}) {
    fs::path args = record_args(std::string(fault) + "\n");
    detail::VulkanProbe probe(at_);
    auto begun = std::chrono::steady_clock::now();
    EXPECT_FALSE(probe.ok()) << fault;
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(20)) << fault;
    EXPECT_FALSE(fs::exists(probe_folder(lines_of(read_file(args))))) << fault;
    mode("");
    EXPECT_FALSE(probe.ok()) << fault << ": a false answer is never retried";
  }
}

TEST_F(GpuProbe, AMissingInstallationAnswersFalseForGood) {
  fs::path args = record_args();
  fs::path exe_copy = path("saved-engine");
  fs::rename(at_.exe, exe_copy);
  detail::VulkanProbe probe(at_);
  EXPECT_FALSE(probe.ok());
  fs::rename(exe_copy, at_.exe);
  EXPECT_FALSE(probe.ok());   // installed later, still false
  EXPECT_FALSE(fs::exists(args));  // and nothing was ever started
}

}  // namespace
