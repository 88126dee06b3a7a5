#include "engine/engine_files.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "engine/log.h"
#include "engine/state_file.h"
#include "platform/process_info.h"
#include "tests/support/temp_folder.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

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

TEST(EngineFiles, StartUpRemovesTheTemporariesThatKilledWritersLeft) {
  vl_test::TempFolder tmp;
  EngineFiles f = state_files_under(tmp.path());
  // A process id that no running process has, and this test's own, which runs.
  const std::string gone = std::to_string(0x7FFFFFF0);
  const std::string alive = std::to_string(vl_platform::process_info::own_pid());
  const std::string stale[] = {"state.json.tmp-" + gone + "-1", "state.json.tmp-" + gone + "-2",
                               "engine.json.tmp-" + gone + "-1", "ready.tmp-" + gone + "-1"};
  const std::string kept[] = {"state.json", "state.json.tmp-" + alive + "-5", "engine.log"};
  for (const auto& name : stale) vl_test::write_file(f.state_dir / name, R"({"token": "protected"})");
  for (const auto& name : kept) vl_test::write_file(f.state_dir / name, "{}");

  prepare_state_folder(f);
  for (const auto& name : stale) EXPECT_FALSE(fs::exists(f.state_dir / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(f.state_dir / name)) << name;
}

#ifndef _WIN32
TEST(EngineFiles, EveryWriterCreatesTheStateFolderForItsOwnerOnly) {
  const mode_t old_umask = ::umask(022);
  const auto mode_of = [](const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  const std::pair<const char*, std::function<void(const EngineFiles&)>> writers[] = {
      {"start-up", [](const EngineFiles& f) { prepare_state_folder(f); }},
      {"log", [](const EngineFiles& f) { append_log(f.state_dir, f.log_file, "entry"); }},
      {"state file", [](const EngineFiles& f) { StateFile(f.state_dir, f.state_file).save({{"a", 1}}); }},
      {"results fallback",
       [](const EngineFiles& f) {
         vl_test::write_file(f.state_dir.parent_path() / "docs" / "vellora", "in the way");
         choose_result_dir(f.state_dir.parent_path() / "docs", f.state_dir.parent_path(), f.state_dir);
       }},
  };
  for (const auto& [name, write] : writers) {
    vl_test::TempFolder tmp;
    EngineFiles f = state_files_under(tmp / "Local");
    write(f);
    EXPECT_EQ(mode_of(f.state_dir), 0700u) << name;
  }
  vl_test::TempFolder tmp;
  EngineFiles f = state_files_under(tmp.path());
  append_log(f.state_dir, f.log_file, "entry");
  EXPECT_EQ(mode_of(f.log_file), 0600u);
  ::umask(old_umask);
}
#endif

}  // namespace
}  // namespace vl_cep_engine
