#include "platform/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/paths.h"

extern char** environ;

namespace vl_platform::shell {
namespace {

// How long the opener may take to hand the path to the desktop before the request counts as
// accepted; xdg-open normally returns at once, but some desktops keep it until the viewer ends.
constexpr int kAcceptWaitMs = 5000;

}  // namespace

std::string open_with_default_app(const std::filesystem::path& target) {
  // VL_SHELL_OPEN names another opener program; the tests use it to see what would be opened.
  std::string opener = paths::env_text("VL_SHELL_OPEN").value_or("");
  if (opener.empty()) opener = "xdg-open";
  std::string arg = target.string();
  std::vector<char*> argv = {opener.data(), arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return opener + ": " + std::strerror(rc);

  bool exited = false;
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    struct pollfd entry {fd, POLLIN, 0};
    exited = poll(&entry, 1, kAcceptWaitMs) > 0;
    close(fd);
  }
#endif
  if (!exited) {
    // Still running: the desktop has the request. Reap the opener whenever it ends.
    std::thread([pid] {
      int ignored = 0;
      while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {}
    }).detach();
    return "";
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return "";
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  if (WIFEXITED(status)) {
    return "Could not open " + arg + " (" + opener + " ended with code " +
           std::to_string(WEXITSTATUS(status)) + ").";
  }
  return "Could not open " + arg + " (" + opener + " was stopped).";
}

}  // namespace vl_platform::shell
