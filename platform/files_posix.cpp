#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>

namespace vl_platform::files {
namespace {

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::atomic<unsigned> temp_counter{0};

}  // namespace

bool replace_atomically(const std::filesystem::path& target, std::string_view bytes,
                        bool durable) {
  try {
    // The name is unique within the process (counter) and across processes (pid), and O_EXCL
    // refuses to reuse a file that someone else left there.
    std::filesystem::path temp = target;
    temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(++temp_counter);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0) return false;
    // The mode given to open() is reduced by the umask; 0600 is what the file must have.
    bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 && write_all(fd, bytes);
    if (ok && durable) ok = ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (ok) ok = ::rename(temp.c_str(), target.c_str()) == 0;
    if (!ok) ::unlink(temp.c_str());
    return ok;
  } catch (...) {
    return false;
  }
}

bool create_private_folder(const std::filesystem::path& folder) {
  try {
    std::error_code ec;
    if (std::filesystem::is_directory(folder, ec)) return true;
    if (folder.has_parent_path() && folder.parent_path() != folder) {
      std::filesystem::create_directories(folder.parent_path(), ec);
    }
    if (::mkdir(folder.c_str(), S_IRWXU) == 0) {
      // The mode given to mkdir() is reduced by the umask; 0700 is what the folder must have.
      ::chmod(folder.c_str(), S_IRWXU);
      return true;
    }
    // Another process may have made it meanwhile.
    return errno == EEXIST && std::filesystem::is_directory(folder, ec);
  } catch (...) {
    return false;
  }
}

bool append_to_file(const std::filesystem::path& file, std::string_view bytes) {
  try {
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd >= 0) {
      // Created here: as for replace_atomically, the umask must not decide the mode.
      ::fchmod(fd, S_IRUSR | S_IWUSR);
    } else if (errno == EEXIST) {
      fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    }
    if (fd < 0) return false;
    bool ok = write_all(fd, bytes);
    return (::close(fd) == 0) && ok;
  } catch (...) {
    return false;
  }
}

}  // namespace vl_platform::files
