#include "engine/engine_files.h"

#include <system_error>

#include "platform/files.h"
#include "platform/paths.h"

namespace fs = std::filesystem;

namespace vl_cep_engine {

EngineFiles state_files_under(const fs::path& base) {
  EngineFiles f;
  f.state_dir = base / "VelloraIllustratorCEP";
  f.state_file = f.state_dir / "state.json";
  f.engine_file = f.state_dir / "engine.json";
  f.log_file = f.state_dir / "engine.log";
  return f;
}

EngineFiles user_state_files() {
  auto local = vl_platform::paths::env_path("LOCALAPPDATA");
  if (local && !local->empty()) return state_files_under(*local);
  return state_files_under(vl_platform::paths::home_folder());
}

void prepare_state_folder(const EngineFiles& files) {
  if (create_state_folder(files.state_dir)) vl_platform::files::remove_stale_temporaries(files.state_dir);
}

bool create_state_folder(const fs::path& state_dir) {
  return vl_platform::files::create_private_folder(state_dir);
}

fs::path choose_result_dir(const std::optional<fs::path>& documents, const fs::path& home,
                           const fs::path& state_dir) {
  fs::path docs = documents && !documents->empty() ? *documents : home / "Documents";
  for (const fs::path& candidate : {docs / "vellora" / "illustrator", state_dir / "results"}) {
    if (candidate.parent_path() == state_dir) create_state_folder(state_dir);
    std::error_code ec;
    fs::create_directories(candidate, ec);
    // create_directories reports no error for a folder that already exists, but also none
    // when the last component exists as a file on some systems: check what is there.
    if (!ec && fs::is_directory(candidate, ec)) return candidate;
  }
  throw NoResultFolder();
}

fs::path user_result_dir(const fs::path& state_dir) {
  return choose_result_dir(vl_platform::paths::documents_folder(),
                           vl_platform::paths::home_folder(), state_dir);
}

}  // namespace vl_cep_engine
