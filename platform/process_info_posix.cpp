#include "platform/process_info.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vl_platform::process_info {

bool is_alive(std::int64_t pid) {
  if (pid <= 0) return false;
#ifdef SYS_pidfd_open
  // A pidfd tells an exited process (also a zombie not yet reaped) from a running one: it
  // becomes readable when the process ends.
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd >= 0) {
    struct pollfd entry {fd, POLLIN, 0};
    int ready = poll(&entry, 1, 0);
    close(fd);
    return ready == 0;
  }
  if (errno != ENOSYS) return false;
#endif
  return kill(static_cast<pid_t>(pid), 0) == 0;
}

std::int64_t own_pid() { return static_cast<std::int64_t>(getpid()); }

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

}  // namespace vl_platform::process_info
