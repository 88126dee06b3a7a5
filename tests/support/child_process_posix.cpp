#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/output_collector.h"

extern char** environ;

namespace vl_test {

struct ChildProcess::Impl {
  pid_t pid = -1;
  std::optional<int> exit_code;
  std::unique_ptr<OutputCollector> out;
  std::unique_ptr<OutputCollector> err;

  bool reap(bool block) {
    if (exit_code) return true;
    int status = 0;
    pid_t r = waitpid(pid, &status, block ? 0 : WNOHANG);
    if (r != pid) return false;
    exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }
};

namespace {

std::function<std::string()> reader(int fd) {
  return [fd]() -> std::string {
    char buffer[4096];
    for (;;) {
      ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ::close(fd);
        return {};
      }
      return std::string(buffer, static_cast<std::size_t>(n));
    }
  };
}

}  // namespace

ChildProcess::ChildProcess(const std::filesystem::path& program, const ChildOptions& options)
    : impl_(std::make_unique<Impl>()) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (!options.environment.count(name)) env_text.push_back(entry);
  }
  for (const auto& [name, value] : options.environment) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> arg_text = {program.string()};
  arg_text.insert(arg_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : arg_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.with_stdout) {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  } else {
    posix_spawn_file_actions_addclose(&actions, 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  int rc = posix_spawn(&impl_->pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  }
  impl_->out = std::make_unique<OutputCollector>(reader(out[0]));
  impl_->err = std::make_unique<OutputCollector>(reader(err[0]));
}

ChildProcess::~ChildProcess() {
  kill();
  impl_->out.reset();
  impl_->err.reset();
}

std::int64_t ChildProcess::pid() const { return impl_->pid; }

std::optional<std::string> ChildProcess::read_raw_line(std::chrono::milliseconds timeout) {
  return impl_->out->next_line(timeout);
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds timeout) {
  auto line = read_raw_line(timeout);
  if (!line) return line;
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return line;
}

std::string ChildProcess::stdout_text() { return impl_->out->all(); }
std::string ChildProcess::stderr_text() { return impl_->err->all(); }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (impl_->reap(false)) {
      // What the child wrote before it ended is read in full before anyone looks at it.
      impl_->out->wait_end(std::chrono::seconds(5));
      impl_->err->wait_end(std::chrono::seconds(5));
      return impl_->exit_code;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ChildProcess::kill() {
  if (impl_->pid <= 0 || impl_->reap(false)) return;
  ::kill(impl_->pid, SIGKILL);
  impl_->reap(true);
}

}  // namespace vl_test
