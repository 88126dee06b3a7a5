#include "platform/shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "platform/child_process_posix.h"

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

// The opener, and the viewer it leaves running, must hold no socket or file of the engine: a
// viewer holding the listening socket keeps the engine's port taken after the engine ends.
TEST(OpenWithDefaultApp, TheOpenerInheritsNoDescriptorOfTheEngine) {
  using vl_platform::child_process::posix::DescriptorSweep;
  fs::path dir = fs::temp_directory_path() / ("vl-shell-fds-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // A listening socket and a file, both deliberately without close-on-exec, high up where the
  // opener's own shell opens nothing.
  int listening = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listening, 0);
  sockaddr_in loopback{};
  loopback.sin_family = AF_INET;
  loopback.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&loopback), sizeof loopback), 0);
  ASSERT_EQ(::listen(listening, 4), 0);
  int file = ::open((dir / "engine-file").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  ASSERT_EQ(::dup2(listening, 200), 200);
  ASSERT_EQ(::dup2(file, 201), 201);
  fs::path opener = write_opener(dir,
                                 "[ -e /proc/$$/fd/200 ] && exit 3\n"
                                 "[ -e /proc/$$/fd/201 ] && exit 4\n"
                                 "exit 0");
  setenv("VL_SHELL_OPEN", opener.c_str(), 1);
  const std::pair<const char*, DescriptorSweep> sweeps[] = {
      {"close_range", DescriptorSweep::automatic},
      {"/proc/self/fd", DescriptorSweep::without_close_range},
      {"soft limit", DescriptorSweep::without_close_range_or_proc},
  };
  for (const auto& [what, sweep] : sweeps) {
    vl_platform::child_process::posix::set_descriptor_sweep(sweep);
    EXPECT_EQ(vl_platform::shell::open_with_default_app(dir / "x.png"), "") << what;
  }
  vl_platform::child_process::posix::set_descriptor_sweep(DescriptorSweep::automatic);
  unsetenv("VL_SHELL_OPEN");
  for (int fd : {200, 201, listening, file}) ::close(fd);
  fs::remove_all(dir);
}

}  // namespace
