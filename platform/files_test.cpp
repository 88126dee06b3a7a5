#include "platform/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process_info.h"

namespace {

namespace fs = std::filesystem;
namespace files = vl_platform::files;

// A process id that no running process has.
constexpr std::int64_t kGone = 0x7FFFFFF0;

class FilesTest : public ::testing::Test {
 protected:
  FilesTest() {
    dir_ = fs::temp_directory_path() /
           ("vl-files-test-" + std::to_string(vl_platform::process_info::own_pid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~FilesTest() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  void put(const std::string& name) { std::ofstream(dir_ / name, std::ios::binary) << "copy"; }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path dir_;
};

TEST(Files, TemporaryNamesTellTheirWritersProcess) {
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"state.json.tmp-4242-1", 4242},
      {"engine.json.tmp-7-123", 7},
      {"a.tmp-1-2.tmp-99-3", 99},
      {"state.json", std::nullopt},
      {"state.json.tmp-", std::nullopt},
      {"state.json.tmp-4242", std::nullopt},
      {"state.json.tmp-4242-", std::nullopt},
      {"state.json.tmp--1", std::nullopt},
      {"state.json.tmp-x-1", std::nullopt},
      {"state.json.tmp-12-3-old", std::nullopt},
      {"state.json.tmp-12-3 ", std::nullopt},
      {".tmp-12-3", std::nullopt},
      {"state.json.tmp-99999999999999999999999-1", std::nullopt},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(files::temporary_file_owner(name), owner) << name;
}

TEST_F(FilesTest, TemporariesOfGoneProcessesAreRemovedAndNothingElse) {
  const std::string gone = std::to_string(kGone);
  const std::string alive = std::to_string(vl_platform::process_info::own_pid());
  const std::string written[] = {"state.json.tmp-" + gone + "-1", "state.json.tmp-" + gone + "-2",
                                 "engine.json.tmp-" + gone + "-1", "ready.txt.tmp-" + gone + "-4",
                                 "state.json.tmp-" + alive + "-3", "state.json", "engine.log",
                                 "notes.tmp-" + gone};
  for (const std::string& name : written) put(name);
  fs::create_directories(dir_ / ("folder.tmp-" + gone + "-1"));

  files::remove_stale_temporaries(dir_);
  EXPECT_EQ(names(), (std::vector<std::string>{"engine.log", "folder.tmp-" + gone + "-1",
                                               "notes.tmp-" + gone, "state.json",
                                               "state.json.tmp-" + alive + "-3"}));
  // A folder that is missing is no failure.
  EXPECT_NO_THROW(files::remove_stale_temporaries(dir_ / "missing"));
}

TEST_F(FilesTest, AppendingAddsAtTheEndAndCreatesTheFile) {
  ASSERT_TRUE(files::append_to_file(dir_ / "log", "one\r\n"));
  ASSERT_TRUE(files::append_to_file(dir_ / "log", "two\r\n"));
  std::ifstream in(dir_ / "log", std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "one\r\ntwo\r\n");
  EXPECT_FALSE(files::append_to_file(dir_ / "missing" / "log", "lost"));
}

TEST_F(FilesTest, PrivateFoldersAreCreatedWithTheirParents) {
  EXPECT_TRUE(files::create_private_folder(dir_ / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir_ / "a" / "b"));
  EXPECT_TRUE(files::create_private_folder(dir_ / "a" / "b"));
  put("file");
  EXPECT_FALSE(files::create_private_folder(dir_ / "file"));
  EXPECT_FALSE(files::create_private_folder(dir_ / "file" / "below"));
}

}  // namespace
