// Opening results: which paths open_path hands to the shell, and that nothing refused ever
// reaches it. The shell is replaced by a recorder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "engine/api.h"
#include "engine/wire.h"
#include "platform/paths.h"
#include "tests/support/temp_folder.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;
using vl_platform::paths::final_path;

constexpr const char* kRefused = R"({"ok": false, "message": "Not a Vellora result file."})";

class OpenResults : public ::testing::Test {
 protected:
  OpenResults() : api_(files(), seams()) {
    fs::create_directories(results() / "sub");
    vl_test::write_file(results() / "a.png", "png");
    vl_test::write_file(results() / "sub" / "font.ttf", "ttf");
    vl_test::write_file(dir_ / "outside.txt", "secret");
    // A folder beside the results folder whose name begins with its name.
    vl_test::write_file(dir_ / "resultsX" / "c.png", "png");
  }

  ApiSeams seams() {
    ApiSeams s;
    s.shell_open = [this](const fs::path& p) {
      opened_.push_back(p);
      return failure_;
    };
    return s;
  }

  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }
  fs::path results() const { return dir_ / "results"; }
  static std::string text(const fs::path& p) { return vl_text::utf8_of(p); }
  // Makes a symbolic link; false where the system does not let this user make one.
  static bool link(const fs::path& target, const fs::path& at) {
    std::error_code ec;
    fs::create_symlink(target, at, ec);
    return !ec;
  }

  vl_test::TempFolder dir_;
  Api api_;
  std::vector<fs::path> opened_;
  std::string failure_;
};

TEST_F(OpenResults, FilesInsideOpenByTheirFinalPath) {
  const std::string inside = text(results() / "sub" / "font.ttf");
  std::string forward = inside;
  for (char& c : forward) {
    if (c == '\\') c = '/';
  }
  const std::pair<std::string, fs::path> cases[] = {
      {text(results() / "a.png"), results() / "a.png"},
      {inside, results() / "sub" / "font.ttf"},
      {forward, results() / "sub" / "font.ttf"},
      {text(results() / "sub" / ".." / "." / "a.png"), results() / "a.png"},
  };
  for (const auto& [given, file] : cases) {
    opened_.clear();
    EXPECT_EQ(to_wire(api_.open_path(given)), R"({"ok": true})") << given;
    ASSERT_EQ(opened_.size(), 1u) << given;
    EXPECT_EQ(opened_[0], final_path(file)) << given;
  }
}

TEST_F(OpenResults, PathsThatAreNotResultFilesNeverReachTheShell) {
  const Value refused[] = {
      "",  // the working folder
      Value(),
      5,
      text(results()),
      text(results()) + "/",
      text(results() / "missing.png"),
      text(results() / "sub"),
      text(results() / ".." / "outside.txt"),
      text(dir_ / "outside.txt"),
      text(dir_ / "resultsX" / "c.png"),
      text(dir_ / "resultsX"),
  };
  for (const Value& path : refused) {
    EXPECT_EQ(to_wire(api_.open_path(path)), kRefused) << to_wire(path);
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(OpenResults, APathHoldingANulIsRefused) {
  // The system reads a path only up to its first NUL, so the file that would open is not the
  // one named: "a.png" followed by a NUL and ".txt" would open a.png.
  const std::string nul(1, '\0');
  const std::string refused[] = {
      text(results() / "a.png") + nul + ".txt",
      text(results() / "a.png") + nul,
      text(results() / "sub") + nul + "/font.ttf",
      nul + text(results() / "a.png"),
  };
  for (const std::string& path : refused) {
    EXPECT_EQ(to_wire(api_.open_path(path)), kRefused) << to_wire(path);
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(OpenResults, LetterCaseFollowsThePlatformsRuleForFileNames) {
  std::string upper = text(dir_ / "RESULTS" / "a.png");
#ifdef _WIN32
  // One folder whatever the case of its name: the file opens.
  EXPECT_EQ(to_wire(api_.open_path(upper)), R"({"ok": true})");
  ASSERT_EQ(opened_.size(), 1u);
#else
  // Here RESULTS is another folder, even when one of that name holds a file of that name.
  vl_test::write_file(dir_ / "RESULTS" / "a.png", "not a result");
  EXPECT_EQ(to_wire(api_.open_path(upper)), kRefused);
  EXPECT_TRUE(opened_.empty());
#endif
}

TEST_F(OpenResults, LinksAreJudgedByWhereTheyLead) {
  if (!link(dir_ / "outside.txt", results() / "leak.png") ||
      !link(results() / "a.png", dir_ / "shortcut.png")) {
    GTEST_SKIP() << "this system does not let the test make symbolic links";
  }
  EXPECT_EQ(to_wire(api_.open_path(text(results() / "leak.png"))), kRefused);
  EXPECT_TRUE(opened_.empty());

  EXPECT_EQ(to_wire(api_.open_path(text(dir_ / "shortcut.png"))), R"({"ok": true})");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], final_path(results() / "a.png"));
}

// A folder outside whose real path is longer than the system resolves (4,096 bytes on Linux),
// made through a chain of links so that no path given to the system is long: each link names
// the folder before it, and each folder holds the next, 200 bytes further down. Taken apart the
// same way, since a folder that deep cannot be removed by its real path.
class DeepFolder {
 public:
  static constexpr int kLevels = 24;

  explicit DeepFolder(const fs::path& base) : base_(base) {
    std::error_code ec;
    for (int k = 0; k < kLevels && !ec; ++k) {
      fs::create_directory(parent(k) / name(k), ec);
      if (!ec) fs::create_directory_symlink(parent(k) / name(k), shortcut(k), ec);
      if (!ec) made_ = k + 1;
    }
  }
  ~DeepFolder() {
    std::error_code ignored;
    if (made_ > 0) fs::remove(shortcut(made_ - 1) / "secret.png", ignored);
    for (int k = made_ - 1; k >= 0; --k) {
      fs::remove(shortcut(k), ignored);
      fs::remove(parent(k) / name(k), ignored);
    }
  }
  // False where the system does not let this user make links.
  bool made() const { return made_ == kLevels; }
  // The deepest folder, by a short path through the last link.
  fs::path deepest() const { return shortcut(kLevels - 1); }

 private:
  static std::string name(int k) { return std::string(200, static_cast<char>('a' + k % 26)); }
  fs::path shortcut(int k) const { return base_ / ("s" + std::to_string(k)); }
  fs::path parent(int k) const { return k == 0 ? base_ : shortcut(k - 1); }

  fs::path base_;
  int made_ = 0;
};

// A link inside whose real path cannot be resolved is refused: its own path, inside, says
// nothing of where it leads.
TEST_F(OpenResults, ALinkWhoseRealPathCannotBeResolvedIsRefused) {
  fs::create_directories(dir_ / "deep");
  DeepFolder deep(dir_ / "deep");
  if (!deep.made()) GTEST_SKIP() << "this system does not let the test make symbolic links";
  vl_test::write_file(deep.deepest() / "secret.png", "outside");
  fs::create_directories(results() / "sub" / "far");
  const std::pair<fs::path, fs::path> links[] = {
      {deep.deepest() / "secret.png", results() / "deep.png"},
      {deep.deepest(), results() / "sub" / "far" / "folder"},
  };
  for (const auto& [target, at] : links) {
    if (fs::is_directory(target)) {
      fs::create_directory_symlink(target, at);
    } else {
      fs::create_symlink(target, at);
    }
  }
  const std::string refused[] = {
      text(results() / "deep.png"),
      text(results() / "sub" / "far" / "folder" / "secret.png"),
      text(results() / "sub" / ".." / "deep.png"),
  };
  for (const std::string& path : refused) {
    EXPECT_EQ(to_wire(api_.open_path(path)), kRefused) << path.size() << " bytes: " << path;
  }
  EXPECT_TRUE(opened_.empty());
}

TEST_F(OpenResults, AShellFailureIsAnsweredWithTheSystemsMessage) {
  failure_ = "No application is associated with this file.";
  EXPECT_EQ(to_wire(api_.open_path(text(results() / "a.png"))),
            R"({"ok": false, "message": "No application is associated with this file."})");
  EXPECT_EQ(to_wire(api_.open_results()),
            R"({"ok": false, "message": "No application is associated with this file."})");
}

TEST_F(OpenResults, TheResultsFolderOpensAsItIs) {
  EXPECT_EQ(to_wire(api_.open_results()), R"({"ok": true})");
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0], results());
}

}  // namespace
}  // namespace vl_cep_engine
