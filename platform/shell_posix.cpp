#include "platform/shell.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process_posix.h"
#include "platform/paths.h"

extern char** environ;

namespace vl_platform::shell {
namespace {

// How long the opener may take to hand the path to the desktop before the request counts as
// accepted; xdg-open normally returns at once, but some desktops keep it until the viewer ends.
constexpr int kAcceptWaitMs = 5000;

// The program that `name` starts: itself when it holds a slash, otherwise the first executable
// file of that name in a folder of PATH, as a shell finds it. Empty when there is none.
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const std::string search = paths::env_text("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = search.find(':', begin);
    std::string folder = search.substr(begin, end == std::string::npos ? end : end - begin);
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return "";
    begin = end + 1;
  }
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Starts `program` with `argv`, its standard streams on the null device and no other descriptor
// of the engine, by the child-process seam's rule; a viewer that the opener leaves running must
// not hold the engine's sockets. Unlike the seam's children, the opener is not tied to the
// engine's life: what the user opened stays open when the engine ends. Answers the child's id,
// or -1 with `error` set to the system's reason.
pid_t start_opener(const std::string& program, std::vector<char*>& argv, int& error) {
  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int status[2] = {-1, -1};
  if (null_in < 0 || null_out < 0 || ::pipe2(status, O_CLOEXEC) != 0) {
    error = errno;
    close_fd(null_in);
    close_fd(null_out);
    return -1;
  }
  // Gathered before fork: after it, only async-signal-safe calls are allowed.
  const child_process::posix::SweepPlan sweep = child_process::posix::plan_descriptor_sweep();
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(null_in, 0) >= 0 && ::dup2(null_out, 1) >= 0 && ::dup2(null_out, 2) >= 0) {
      child_process::posix::keep_only_standard_streams(sweep);
      ::execve(program.c_str(), argv.data(), environ);
    }
    int code = errno;
    ssize_t ignored = ::write(status[1], &code, sizeof code);
    (void)ignored;
    ::_exit(127);
  }
  if (pid < 0) error = errno;
  close_fd(status[1]);
  close_fd(null_in);
  close_fd(null_out);
  if (pid > 0) {
    // The status pipe closes at exec; a code on it means exec failed.
    int code = 0;
    ssize_t got;
    do {
      got = ::read(status[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    if (got > 0) {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      error = code;
      pid = -1;
    }
  }
  close_fd(status[0]);
  return pid;
}

}  // namespace

std::string open_with_default_app(const std::filesystem::path& target) {
  // VL_SHELL_OPEN names another opener program; the tests use it to see what would be opened.
  std::string opener = paths::env_text("VL_SHELL_OPEN").value_or("");
  if (opener.empty()) opener = "xdg-open";
  std::string arg = target.string();
  std::vector<char*> argv = {opener.data(), arg.data(), nullptr};

  const std::string program = find_program(opener);
  if (program.empty()) return opener + ": " + std::strerror(ENOENT);
  int error = 0;
  const pid_t pid = start_opener(program, argv, error);
  if (pid < 0) return opener + ": " + std::strerror(error);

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
