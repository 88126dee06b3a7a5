// The child-process seam on POSIX systems: fork and exec, with the child in a process group of
// its own and, on Linux, tied to its parent thread's life by PR_SET_PDEATHSIG.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/child_process_os.h"
#include "platform/child_process_posix.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

extern char** environ;

namespace vl_platform::child_process::os {

struct Process {
  pid_t pid = -1;
  int out = -1;                  // read end of the standard-output pipe, or -1
  int err = -1;                  // read end of the standard-error pipe, or -1
  int wake_read = -1;            // a pipe that kill() writes to, so that a blocked read returns
  int wake_write = -1;
  Mutex lock;
  bool reaped VL_GUARDED_BY(lock) = false;
  bool waited = false;
};

namespace {

std::atomic<posix::DescriptorSweep> descriptor_sweep{posix::DescriptorSweep::automatic};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

[[noreturn]] void fail(const std::string& what, int code) {
  throw StartFailed(what + std::strerror(code));
}

// Writes errno to the status pipe and ends the forked child. Only async-signal-safe calls.
[[noreturn]] void child_fail(int status_fd) {
  int code = errno;
  ssize_t ignored = ::write(status_fd, &code, sizeof code);
  (void)ignored;
  ::_exit(127);
}

// Marks `fd` close-on-exec. Only async-signal-safe calls.
void keep_from_exec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Marks every descriptor from 3 on that /proc/self/fd lists close-on-exec; false when the
// listing cannot be read. Runs in the forked child, so it reads the directory with the raw
// system call into a buffer on the stack: opendir and readdir may allocate.
bool sweep_listed_descriptors() {
#if defined(__linux__)
  int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  struct Entry {
    unsigned long long ino;
    long long off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
  };
  alignas(8) char buffer[4096];
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(dir);
      return false;
    }
    if (got == 0) break;
    for (long at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const Entry*>(buffer + at);
      at += entry->reclen;
      int fd = 0;
      const char* c = entry->name;
      if (*c < '0' || *c > '9') continue;  // "." and ".."
      for (; *c >= '0' && *c <= '9'; ++c) fd = fd * 10 + (*c - '0');
      if (fd >= 3 && fd != dir) keep_from_exec(fd);
    }
  }
  ::close(dir);
  return true;
#else
  return false;
#endif
}

// The environment of a child that sets `variables`: the engine's own, without the variables of
// those names, followed by them.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& variables) {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string name(entry.substr(0, entry.find('=')));
    if (variables.count(name) == 0) entries.emplace_back(entry);
  }
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace

Process* start(const Command& command) {
  // Everything the forked child needs is prepared here: after fork only async-signal-safe
  // calls are allowed, since other threads of the engine may hold locks.
  std::string program = command.program.string();
  std::vector<std::string> texts;
  texts.push_back(program);
  texts.insert(texts.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& t : texts) argv.push_back(t.data());
  argv.push_back(nullptr);
  // Without variables to set, the child takes the environment as it is at exec.
  const bool own_environment = !command.environment.empty();
  std::vector<std::string> env_texts;
  if (own_environment) env_texts = environment_with(command.environment);
  std::vector<char*> envp;
  for (auto& e : env_texts) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string folder = command.working_folder.string();
  const bool read_stdout = command.standard_output == Output::pipe;
  const bool no_stdout = command.standard_output == Output::none;

  int null_in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int null_out = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  int status_pipe[2] = {-1, -1};
  int wake_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* fd : {&null_in, &null_out, &out_pipe[0], &out_pipe[1], &err_pipe[0], &err_pipe[1],
                    &status_pipe[0], &status_pipe[1], &wake_pipe[0], &wake_pipe[1]}) {
      close_fd(*fd);
    }
  };
  if (null_in < 0 || null_out < 0 || ::pipe2(status_pipe, O_CLOEXEC) != 0 ||
      (read_stdout && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (command.read_stderr && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      ((read_stdout || command.read_stderr) && ::pipe2(wake_pipe, O_CLOEXEC) != 0)) {
    int code = errno;
    close_all();
    fail("", code);
  }
  int child_out = read_stdout ? out_pipe[1] : null_out;
  int child_err = command.read_stderr ? err_pipe[1] : null_out;
  pid_t parent = ::getpid();
  const posix::SweepPlan sweep = posix::plan_descriptor_sweep();

  pid_t pid = ::fork();
  if (pid < 0) {
    int code = errno;
    close_all();
    fail("", code);
  }
  if (pid == 0) {
#if defined(__linux__)
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_fail(status_pipe[1]);
    // The parent may have ended between fork and prctl; then nobody would ever kill us.
    if (::getppid() != parent) ::_exit(127);
#endif
    if (::setpgid(0, 0) != 0) child_fail(status_pipe[1]);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGPIPE, SIG_DFL);
    if (::dup2(null_in, 0) < 0 || ::dup2(child_out, 1) < 0 || ::dup2(child_err, 2) < 0) {
      child_fail(status_pipe[1]);
    }
    if (no_stdout) ::close(1);
    if (!folder.empty() && ::chdir(folder.c_str()) != 0) child_fail(status_pipe[1]);
    // The status pipe is close-on-exec already, so the sweep keeps it open until exec.
    posix::keep_only_standard_streams(sweep);
    if (own_environment) {
      ::execve(argv[0], argv.data(), envp.data());
    } else {
      ::execv(argv[0], argv.data());
    }
    child_fail(status_pipe[1]);
  }

  // Set the group from this side as well, so that a kill right after start reaches it.
  ::setpgid(pid, pid);
  close_fd(status_pipe[1]);
  close_fd(out_pipe[1]);
  close_fd(err_pipe[1]);
  close_fd(null_in);
  close_fd(null_out);
  int code = 0;
  ssize_t got;
  do {
    got = ::read(status_pipe[0], &code, sizeof code);
  } while (got < 0 && errno == EINTR);
  close_fd(status_pipe[0]);
  if (got > 0) {
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    close_all();
    fail("", code);
  }

  auto* process = new Process;
  process->pid = pid;
  process->out = out_pipe[0];
  process->err = err_pipe[0];
  process->wake_read = wake_pipe[0];
  process->wake_write = wake_pipe[1];
  return process;
}

std::size_t read(Process& process, Stream stream, char* buffer, std::size_t size) {
  const int fd = stream == Stream::output ? process.out : process.err;
  if (fd < 0) return 0;
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {process.wake_read, POLLIN, 0}};
    // Blocks without a time-out: only data, the end of the stream or a kill wakes it.
    int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[1].revents != 0) return 0;
    ssize_t got = ::read(fd, buffer, size);
    if (got < 0 && errno == EINTR) continue;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
  }
}

std::int64_t pid(const Process& process) { return process.pid; }

std::optional<std::chrono::nanoseconds> cpu_time(Process& process) {
#if defined(__linux__)
  // Under the lock and before the child is reaped, the id is still the child's own: a zombie's
  // id is not reused.
  MutexLock hold(process.lock);
  if (process.reaped) return std::nullopt;
  std::string file = "/proc/" + std::to_string(process.pid) + "/stat";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024];
  ssize_t got;
  do {
    got = ::read(fd, text, sizeof text - 1);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  // The program's name, in parentheses, may hold blanks and parentheses itself; the fields
  // after the last ')' are the state (field 3) and so on, with utime and stime as fields 14
  // and 15, counted in clock ticks.
  const char* at = std::strrchr(text, ')');
  if (at == nullptr) return std::nullopt;
  ++at;
  unsigned long long ticks = 0;
  for (int field = 3; field <= 15; ++field) {
    while (*at == ' ') ++at;
    if (*at == '\0') return std::nullopt;
    char* end = nullptr;
    unsigned long long value = std::strtoull(at, &end, 10);
    if (field >= 14) {
      if (end == at) return std::nullopt;
      ticks += value;
    }
    at = end;
    while (*at != ' ' && *at != '\0') ++at;
  }
  long per_second = ::sysconf(_SC_CLK_TCK);
  if (per_second <= 0) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<long long>(ticks * (1000000000ULL / per_second)));
#else
  return std::nullopt;
#endif
}

int wait(Process& process) {
  // Wait without reaping first: while the child is a zombie its id cannot be reused, so a
  // concurrent kill() never reaches a stranger.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(process.pid), &info, WEXITED | WNOWAIT) < 0 &&
         errno == EINTR) {
  }
  int status = 0;
  {
    MutexLock hold(process.lock);
    while (::waitpid(process.pid, &status, 0) < 0 && errno == EINTR) {
    }
    process.reaped = true;
  }
  process.waited = true;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void kill(Process& process) {
  {
    MutexLock hold(process.lock);
    if (!process.reaped) ::kill(-process.pid, SIGKILL);
  }
  if (process.wake_write >= 0) {
    char byte = 1;
    ssize_t ignored = ::write(process.wake_write, &byte, 1);
    (void)ignored;
  }
}

void destroy(Process* process) {
  if (!process->waited) {
    kill(*process);
    wait(*process);
  }
  close_fd(process->out);
  close_fd(process->err);
  close_fd(process->wake_read);
  close_fd(process->wake_write);
  delete process;
}

}  // namespace vl_platform::child_process::os

namespace vl_platform::child_process {

bool keep_from_children(std::uintptr_t native_handle) {
  const int fd = static_cast<int>(native_handle);
  const int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && ((flags & FD_CLOEXEC) != 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == 0);
}

}  // namespace vl_platform::child_process

namespace vl_platform::child_process::posix {

void set_descriptor_sweep(DescriptorSweep sweep) { os::descriptor_sweep.store(sweep); }

SweepPlan plan_descriptor_sweep() {
  SweepPlan plan;
  plan.sweep = os::descriptor_sweep.load();
  rlimit open_files{};
  if (::getrlimit(RLIMIT_NOFILE, &open_files) == 0 && open_files.rlim_cur != RLIM_INFINITY) {
    plan.descriptor_limit = open_files.rlim_cur > static_cast<rlim_t>(INT_MAX)
                                ? INT_MAX
                                : static_cast<int>(open_files.rlim_cur);
  }
  return plan;
}

void keep_only_standard_streams(const SweepPlan& plan) {
  // Descriptors that the engine opened without close-on-exec (every socket of the server among
  // them) must not leak into the child. Kernels before 5.11 refuse close_range's
  // CLOSE_RANGE_CLOEXEC (and before 5.9 the call), so then each open descriptor is marked on
  // its own.
  bool swept = plan.sweep == DescriptorSweep::automatic &&
               ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0;
  if (!swept && plan.sweep != DescriptorSweep::without_close_range_or_proc) {
    swept = os::sweep_listed_descriptors();
  }
  if (!swept) {
    for (int fd = 3; fd < plan.descriptor_limit; ++fd) os::keep_from_exec(fd);
  }
}

}  // namespace vl_platform::child_process::posix
