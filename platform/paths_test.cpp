#include "platform/paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using vl_platform::paths::final_path;
using vl_platform::paths::is_strictly_inside;

namespace {

#ifdef _WIN32
const bool kIgnoresCase = true;
const fs::path kRoot = L"C:\\Users\\Ann\\Documents\\vellora\\illustrator";
#else
const bool kIgnoresCase = false;
const fs::path kRoot = "/home/ann/Documents/vellora/illustrator";
#endif

TEST(IsStrictlyInside, FollowsThePlatformRule) {
  struct Case {
    fs::path candidate;
    bool inside;
  };
  const Case cases[] = {
      {kRoot / "capture.png", true},
      {kRoot / "layers" / "layer-1.png", true},
      {kRoot, false},                               // the folder itself
      {kRoot.parent_path() / "illustrator2" / "a.png", false},  // a sibling with a longer name
      {kRoot.parent_path() / "a.png", false},
      {fs::path(kRoot.native() + fs::path::string_type(1, fs::path::preferred_separator)), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_strictly_inside(kRoot, c.candidate), c.inside) << c.candidate.string();
  }
  // Letter case: only Windows ignores it.
#ifdef _WIN32
  fs::path upper = L"C:\\USERS\\ANN\\DOCUMENTS\\VELLORA\\ILLUSTRATOR\\X.PNG";
#else
  fs::path upper = "/HOME/ANN/DOCUMENTS/VELLORA/ILLUSTRATOR/X.PNG";
#endif
  EXPECT_EQ(is_strictly_inside(kRoot, upper), kIgnoresCase);
}

TEST(FinalPath, AppendsTheMissingPartNormalised) {
  fs::path base = final_path(fs::temp_directory_path()).value();
  fs::path out = final_path(base / "no-such-dir" / "." / "x" / ".." / "file.txt").value();
  EXPECT_EQ(out, (base / "no-such-dir" / "file.txt").lexically_normal());
  EXPECT_TRUE(out.is_absolute());
}

TEST(FinalPath, EmptyPathIsTheWorkingFolder) {
  EXPECT_EQ(final_path(""), final_path(fs::current_path()));
}

TEST(ProgramPath, NamesThisTestProgram) {
  fs::path self = vl_platform::paths::program_path();
  EXPECT_TRUE(fs::exists(self)) << self.string();
  EXPECT_NE(self.filename().string().find("vl_platform_tests"), std::string::npos);
}

TEST(EnvText, AbsentVariableIsAbsent) {
  EXPECT_FALSE(vl_platform::paths::env_text("VL_SURELY_NOT_SET_ANYWHERE").has_value());
}

}  // namespace
