#include "platform/shell.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

fs::path write_opener(const fs::path& dir, const std::string& body) {
  fs::path script = dir / "opener.sh";
  std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

TEST(OpenWithDefaultApp, HandsThePathToTheOpener) {
  fs::path dir = fs::temp_directory_path() / ("vl-shell-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path record = dir / "opened.txt";
  fs::path opener = write_opener(dir, "printf '%s' \"$1\" > '" + record.string() + "'");
  setenv("VL_SHELL_OPEN", opener.c_str(), 1);

  EXPECT_EQ(vl_platform::shell::open_with_default_app(dir / "a b'c.png"), "");
  std::stringstream got;
  got << std::ifstream(record).rdbuf();
  EXPECT_EQ(got.str(), (dir / "a b'c.png").string());

  write_opener(dir, "exit 3");
  std::string failure = vl_platform::shell::open_with_default_app(dir / "x.png");
  EXPECT_NE(failure.find("Could not open"), std::string::npos) << failure;

  setenv("VL_SHELL_OPEN", (dir / "missing-opener").c_str(), 1);
  EXPECT_NE(vl_platform::shell::open_with_default_app(dir / "x.png"), "");
  unsetenv("VL_SHELL_OPEN");
  fs::remove_all(dir);
}

}  // namespace
