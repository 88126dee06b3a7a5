// The modes of what the files seam creates on POSIX: only the user may read the engine's files
// and enter its folder, whatever the umask.

#include "platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace files = vl_platform::files;

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class FilesModes : public ::testing::TestWithParam<mode_t> {
 protected:
  FilesModes() {
    dir_ = fs::temp_directory_path() / ("vl-files-modes-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(GetParam()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    old_umask_ = ::umask(GetParam());
  }
  ~FilesModes() override {
    ::umask(old_umask_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  mode_t old_umask_ = 0;
};

TEST_P(FilesModes, WhatIsCreatedIsTheOwnersOnly) {
  ASSERT_TRUE(files::create_private_folder(dir_ / "parent" / "state"));
  EXPECT_EQ(mode_of(dir_ / "parent" / "state"), 0700u);
  ASSERT_TRUE(files::append_to_file(dir_ / "parent" / "state" / "engine.log", "entry\r\n"));
  EXPECT_EQ(mode_of(dir_ / "parent" / "state" / "engine.log"), 0600u);
  ASSERT_TRUE(files::replace_atomically(dir_ / "parent" / "state" / "state.json", "{}", false));
  EXPECT_EQ(mode_of(dir_ / "parent" / "state" / "state.json"), 0600u);
}

TEST_P(FilesModes, WhatExistsKeepsItsMode) {
  fs::create_directories(dir_ / "state");
  ::chmod((dir_ / "state").c_str(), 0750);
  std::ofstream(dir_ / "state" / "engine.log") << "old\r\n";
  ::chmod((dir_ / "state" / "engine.log").c_str(), 0640);
  ASSERT_TRUE(files::create_private_folder(dir_ / "state"));
  ASSERT_TRUE(files::append_to_file(dir_ / "state" / "engine.log", "new\r\n"));
  EXPECT_EQ(mode_of(dir_ / "state"), 0750u);
  EXPECT_EQ(mode_of(dir_ / "state" / "engine.log"), 0640u);
}

// The usual umask, one that takes nothing away and one that takes all from the others.
INSTANTIATE_TEST_SUITE_P(Umasks, FilesModes, ::testing::Values(022, 0, 077));

}  // namespace
