// engine.log entries, the local-time texts and the result-file stamp.

#include "engine/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "engine/result_files.h"
#include "tests/support/temp_folder.h"

namespace vl_cep_engine {
namespace {

TEST(Log, EveryLineBreakIsCrLfAndOnlyTheFirstLineHasTheTime) {
  std::time_t when = 1700000000;
  std::string stamp = local_time_text(when, "%Y-%m-%d %H:%M:%S");
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << stamp;
  EXPECT_EQ(log_entry_text(when, "engine up"), stamp + "  engine up\r\n");
  EXPECT_EQ(log_entry_text(when, "run crashed:\nruntime_error: a\r\ncaused by b\rc"),
            stamp + "  run crashed:\r\nruntime_error: a\r\ncaused by b\r\nc\r\n");
}

TEST(Log, AppendsWholeEntriesFromManyThreadsAndCreatesTheFolder) {
  vl_test::TempFolder tmp;
  auto dir = tmp / "state" / "VelloraIllustratorCEP";
  auto file = dir / "engine.log";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) append_log(dir, file, "thread " + std::to_string(t) + "\nline two");
    });
  }
  for (auto& th : threads) th.join();
  std::string text = vl_test::read_file(file);
  std::regex entry(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d  thread \d\r\nline two\r\n)");
  std::size_t count = 0;
  for (std::sregex_iterator it(text.begin(), text.end(), entry), end; it != end; ++it) {
    EXPECT_EQ(static_cast<std::size_t>(it->position()), count * it->length()) << "entries interleaved";
    ++count;
  }
  EXPECT_EQ(count, 400u);
}

TEST(Log, FailuresAreIgnored) {
  vl_test::TempFolder tmp;
  vl_test::write_file(tmp / "blocked", "a file where the folder should be");
  EXPECT_NO_THROW(append_log(tmp / "blocked", tmp / "blocked" / "engine.log", "lost"));
}

TEST(ResultFiles, TheStampIsTheLocalTimeInCompactForm) {
  std::time_t when = 1700000000;
  std::string stamp = result_stamp(when);
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{8}-\d{6})"))) << stamp;
  EXPECT_EQ(stamp, local_time_text(when, "%Y%m%d") + "-" + local_time_text(when, "%H%M%S"));
}

}  // namespace
}  // namespace vl_cep_engine
