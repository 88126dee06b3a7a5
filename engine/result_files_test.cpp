// The reservation of result-file stamps: which files on disk hold a stamp, and that runs of one
// second in one process never share one.

#include "engine/result_files.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/value.h"
#include "tests/support/temp_folder.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;

const std::string STAMP = "20240102-030405";

TEST(ResultStampTest, FilesLeftInTheFolderHoldTheirStampForTheirKindOnly) {
  struct Case {
    const char* left;  // a file already in the folder ("" for none)
    RunKind kind;
    const char* expected;
  };
  const Case cases[] = {
      {"", {"bg-remover", ""}, "20240102-030405"},
      // Any file of the kind with the stamp: capture, result, layer, vector result.
      {"bg-remover-20240102-030405-input.png", {"bg-remover", ""}, "20240102-030405-2"},
      {"bg-remover-20240102-030405-result.svg", {"bg-remover", ""}, "20240102-030405-2"},
      {"bg-remover-20240102-030405-07.png", {"bg-remover", ""}, "20240102-030405-2"},
      {"marquee-capture-20240102-030405.png", marking_capture_kind(), "20240102-030405-2"},
      {"offline-upscale-20240102-030405-4x.webp", offline_run_kind(), "20240102-030405-2"},
      // Letter case does not make a name free: Windows would take it for the same file.
      {"BG-Remover-20240102-030405-Result.PNG", {"bg-remover", ""}, "20240102-030405-2"},
      // A font file names its run's stamp at its end, after any font name.
      {"Retro_Sans-20240102-030405.ttf", font_run_kind(), "20240102-030405-2"},
      {"font-generation-20240102-030405-input.png", font_run_kind(), "20240102-030405-2"},
      // Files of other kinds, other seconds and other suffixes leave the stamp free.
      {"bg-remover-20240102-030405-input.png", {"vellora-1", ""}, "20240102-030405"},
      {"marquee-remove-20240102-030405-marked.png", marked_run_kind("extract"), "20240102-030405"},
      {"bg-remover-20240102-030406-input.png", {"bg-remover", ""}, "20240102-030405"},
      {"Retro_Sans-20240102-030405-2.ttf", font_run_kind(), "20240102-030405"},
      {"Retro_Sans-20240102-030405.ttf", {"bg-remover", ""}, "20240102-030405"},
      {"20240102-030405.ttf", font_run_kind(), "20240102-030405"},
      {"bg-remover-20240102-0304050-input.png", {"bg-remover", ""}, "20240102-030405"},
      // A 2x output of the plain stamp is not a file of the stamp with "-2".
      {"offline-upscale-20240102-030405-2x.png", offline_run_kind(), "20240102-030405-2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.kind.prefix);
    vl_test::TempFolder dir;
    if (*c.left != '\0') vl_test::write_file(dir / c.left, "kept");
    EXPECT_EQ(reserve_run_stamp(dir.path(), c.kind, STAMP), c.expected);
    if (*c.left != '\0') {
      EXPECT_EQ(vl_test::read_file(dir / c.left), "kept");
    }
  }
}

TEST(ResultStampTest, TheFirstFreeSuffixIsTakenAndAFolderNeedNotExist) {
  vl_test::TempFolder dir;
  const fs::path folder = dir / "results";
  // Nothing there yet: the plain stamp, then the suffixes in turn, in this process.
  EXPECT_EQ(reserve_run_stamp(folder, {"vellora-1", ""}, STAMP), STAMP);
  EXPECT_EQ(reserve_run_stamp(folder, {"vellora-1", ""}, STAMP), STAMP + "-2");
  // On disk "-3" is taken by an earlier engine; "-4" is next.
  vl_test::write_file(folder / ("vellora-1-" + STAMP + "-3-input.png"), "x");
  EXPECT_EQ(reserve_run_stamp(folder, {"vellora-1", ""}, STAMP), STAMP + "-4");
  // Another folder, and another second, are free.
  EXPECT_EQ(reserve_run_stamp(dir / "other", {"vellora-1", ""}, STAMP), STAMP);
  EXPECT_EQ(reserve_run_stamp(folder, {"vellora-1", ""}, std::string("20240102-030406")), "20240102-030406");
}

TEST(ResultStampTest, RunsOfOneSecondOnManyThreadsTakeDistinctStamps) {
  vl_test::TempFolder dir;
  std::vector<std::string> got(16);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&dir, &slot] { slot = reserve_run_stamp(dir.path(), font_run_kind(), STAMP); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
}

TEST(ResultStampTest, TheStampOfATimeIsItsLocalTime) {
  const std::time_t when = 1714000000;
  vl_test::TempFolder dir;
  EXPECT_EQ(reserve_run_stamp(dir.path(), offline_run_kind(), when), result_stamp(when));
}

}  // namespace
}  // namespace vl_cep_engine
