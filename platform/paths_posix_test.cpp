#include "platform/paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1); else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

fs::path fresh_dir(const char* name) {
  fs::path d = fs::temp_directory_path() / ("vl-paths-" + std::to_string(getpid()) + "-" + name);
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

TEST(DocumentsFolder, ReadsTheUserDirsFile) {
  fs::path home = fresh_dir("home");
  fs::create_directories(home / ".config");
  struct Case {
    std::string line;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {"XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"", home / "Dokumente"},
      {"  XDG_DOCUMENTS_DIR=\"/srv/docs\"\r", fs::path("/srv/docs")},
      {"XDG_DOCUMENTS_DIR=\"$HOME/\"", std::nullopt},  // switched off
      {"XDG_DESKTOP_DIR=\"$HOME/Desktop\"", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"relative/docs\"", std::nullopt},
  };
  ScopedEnv h("HOME", home.string());
  ScopedEnv x("XDG_CONFIG_HOME", "");
  for (const auto& c : cases) {
    std::ofstream(home / ".config" / "user-dirs.dirs") << "# written by a test\n" << c.line << "\n";
    EXPECT_EQ(vl_platform::paths::documents_folder(), c.expected) << c.line;
  }
  fs::remove(home / ".config" / "user-dirs.dirs");
  EXPECT_FALSE(vl_platform::paths::documents_folder().has_value());
  fs::remove_all(home);
}

TEST(FinalPath, FollowsSymbolicLinks) {
  fs::path d = fresh_dir("links");
  fs::create_directories(d / "inside");
  fs::create_directories(d / "outside");
  std::ofstream(d / "outside" / "secret.txt") << "x";
  fs::create_symlink(d / "outside", d / "inside" / "link");
  fs::path resolved = vl_platform::paths::final_path(d / "inside" / "link" / "secret.txt").value();
  EXPECT_EQ(resolved, fs::canonical(d / "outside" / "secret.txt"));
  EXPECT_FALSE(vl_platform::paths::is_strictly_inside(fs::canonical(d / "inside"), resolved));
  fs::remove_all(d);
}

// A path that the system refuses to resolve has no final form; its text alone would pass for
// the place it names.
TEST(FinalPath, APathThatCannotBeResolvedHasNone) {
  fs::path d = fresh_dir("unresolved");
  fs::create_symlink(d / "b", d / "a");  // a loop of links: a -> b -> a
  fs::create_symlink(d / "a", d / "b");
  const fs::path unresolved[] = {
      d / "a",
      d / "a" / "file.txt",
      d / "b" / "missing" / "file.txt",
      fs::path(d.string() + "/" + std::string(5000, 'x')),  // a name longer than the system takes
  };
  for (const fs::path& p : unresolved) {
    EXPECT_FALSE(vl_platform::paths::final_path(p).has_value()) << p.string().substr(0, 200);
  }
  // A missing part is no failure: it is appended as it was given.
  EXPECT_EQ(vl_platform::paths::final_path(d / "missing" / "file.txt"),
            fs::canonical(d) / "missing" / "file.txt");
  fs::remove_all(d);
}

}  // namespace
