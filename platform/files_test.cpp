#include "platform/files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "platform/process_info.h"

namespace {

namespace fs = std::filesystem;
namespace files = vl_platform::files;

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
  fs::path dir_;
};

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
