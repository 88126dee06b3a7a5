#include "platform/paths.h"
#include "platform/paths_posix.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "text/ascii.h"

namespace fs = std::filesystem;

namespace vl_platform::paths {

namespace posix {

std::optional<fs::path> documents_in_user_dirs(std::istream& in, const fs::path& home) {
  std::string line;
  while (std::getline(in, line)) {
    const std::string key = "XDG_DOCUMENTS_DIR=";
    const std::string_view assignment = vl_text::trim_leading(line, " \t");
    if (assignment.substr(0, key.size()) != key) continue;
    std::string value(vl_text::trim_trailing(assignment.substr(key.size()), " \t\r"));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    std::string resolved;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] == '\\' && i + 1 < value.size()) {
        resolved += value[++i];
      } else {
        resolved += value[i];
      }
    }
    if (resolved.rfind("$HOME", 0) == 0) {
      std::string rest = resolved.substr(5);
      if (rest.empty() || rest == "/") return std::nullopt;
      if (home.empty()) return std::nullopt;
      return home / fs::path(rest).relative_path();
    }
    if (!resolved.empty() && resolved.front() == '/') return fs::path(resolved);
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace posix

namespace {

// Reads XDG_DOCUMENTS_DIR from the user-dirs file in the user's configuration folder.
std::optional<fs::path> xdg_documents(const fs::path& home) {
  fs::path config;
  if (auto xdg = env_path("XDG_CONFIG_HOME"); xdg && !xdg->empty() && xdg->is_absolute()) {
    config = *xdg;
  } else if (!home.empty()) {
    config = home / ".config";
  } else {
    return std::nullopt;
  }
  std::ifstream in(config / "user-dirs.dirs");
  return posix::documents_in_user_dirs(in, home);
}

}  // namespace

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<fs::path> env_path(const char* name) {
  auto text = env_text(name);
  if (!text) return std::nullopt;
  return fs::path(*text);
}

fs::path home_folder() {
  if (auto home = env_text("HOME"); home && !home->empty()) return fs::path(*home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return fs::path(found->pw_dir);
  }
  return {};
}

std::optional<fs::path> documents_folder() { return xdg_documents(home_folder()); }

fs::path program_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : self;
}

fs::path temp_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : tmp;
}

std::optional<fs::path> final_path(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = p.empty() ? fs::current_path(ec) : fs::absolute(p, ec);
  if (ec) return std::nullopt;
  // A missing part of the path is no failure here (the kernel's ENOENT and ENOTDIR); any other
  // refusal to resolve the part that exists is.
  fs::path resolved = fs::weakly_canonical(absolute.lexically_normal(), ec);
  if (ec) return std::nullopt;
  return resolved.lexically_normal();
}

bool is_strictly_inside(const fs::path& folder, const fs::path& candidate) {
  std::string root = folder.lexically_normal().string();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root != "/") root += '/';
  const std::string item = candidate.lexically_normal().string();
  return item.size() > root.size() && item.compare(0, root.size(), root) == 0;
}

std::size_t longest_path() { return PATH_MAX - 1; }

}  // namespace vl_platform::paths
