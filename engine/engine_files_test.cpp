#include "engine/engine_files.h"

#include <gtest/gtest.h>

#include "tests/support/temp_folder.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;

TEST(EngineFiles, StatePathsAreUnderTheBaseAndNothingIsCreated) {
  vl_test::TempFolder tmp;
  EngineFiles f = state_files_under(tmp.path());
  EXPECT_EQ(f.state_dir, tmp / "VelloraIllustratorCEP");
  EXPECT_EQ(f.state_file, f.state_dir / "state.json");
  EXPECT_EQ(f.engine_file, f.state_dir / "engine.json");
  EXPECT_EQ(f.log_file, f.state_dir / "engine.log");
  EXPECT_FALSE(fs::exists(f.state_dir));
}

TEST(EngineFiles, ResultsFolderCandidatesInOrder) {
  vl_test::TempFolder tmp;
  auto state = tmp / "state";
  auto redirected = tmp / "OneDrive" / "Docs";
  // The system's Documents folder, redirected or not, comes first; an existing one is fine.
  EXPECT_EQ(choose_result_dir(redirected, tmp / "home", state), redirected / "vellora" / "illustrator");
  EXPECT_EQ(choose_result_dir(redirected, tmp / "home", state), redirected / "vellora" / "illustrator");
  // Without an answer from the system, Documents in the home folder.
  EXPECT_EQ(choose_result_dir(std::nullopt, tmp / "home", state),
            tmp / "home" / "Documents" / "vellora" / "illustrator");
  // A file named vellora in the way: the state folder's results.
  vl_test::write_file(tmp / "blocked" / "vellora", "file");
  EXPECT_EQ(choose_result_dir(tmp / "blocked", tmp / "home", state), state / "results");
  EXPECT_FALSE(fs::exists(tmp / "blocked" / "vellora" / "illustrator"));
  // Both impossible.
  vl_test::write_file(tmp / "nostate", "file");
  EXPECT_THROW(choose_result_dir(tmp / "blocked", tmp / "home", tmp / "nostate" / "s"), NoResultFolder);
  try {
    choose_result_dir(tmp / "blocked", tmp / "home", tmp / "nostate" / "s");
  } catch (const NoResultFolder& e) {
    EXPECT_STREQ(e.what(), "No writable folder for results.");
  }
}

}  // namespace
}  // namespace vl_cep_engine
