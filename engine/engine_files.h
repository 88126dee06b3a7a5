// Where the engine keeps its files: the state folder with state.json, engine.json and
// engine.log, and the results folder for captures and results.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>

namespace vl_cep_engine {

// Fixed when the engine loads and never changed while it runs.
struct EngineFiles {
  std::filesystem::path state_dir;    // <LOCALAPPDATA or home>/VelloraIllustratorCEP
  std::filesystem::path state_file;   // state_dir/state.json
  std::filesystem::path engine_file;  // state_dir/engine.json
  std::filesystem::path log_file;     // state_dir/engine.log
  std::filesystem::path result_dir;   // chosen by choose_result_dir(); empty until then
};

// The state paths under `base` (the LOCALAPPDATA folder, or the home folder when that variable
// is unset or empty). Creates nothing.
EngineFiles state_files_under(const std::filesystem::path& base);

// The state paths of this user, from LOCALAPPDATA or the home folder. Creates nothing.
EngineFiles user_state_files();

// Makes the state folder ready at start-up, before the engine writes into it: creates it (see
// create_state_folder) and removes the temporary files that a writer of state.json, engine.json
// or a ready file in it left there when its process was killed mid-write. Each is a whole copy
// of what was being written (state.json's holds the protected session token), and nothing else
// would ever remove it. Those of a process that still runs (another engine, writing now) stay.
// Never throws.
void prepare_state_folder(const EngineFiles& files);

// Creates the state folder with any missing parents; on POSIX only its owner may enter the
// folder that this creates. Every writer into the state folder creates it through this. Answers
// true when the folder is there afterwards. Never throws.
bool create_state_folder(const std::filesystem::path& state_dir);

// No candidate results folder could be created.
class NoResultFolder : public std::runtime_error {
 public:
  NoResultFolder() : std::runtime_error("No writable folder for results.") {}
};

// Chooses and creates the results folder: `documents`/vellora/illustrator, where `documents`
// is the system's Documents folder or, when it has none, home/Documents; else
// state_dir/results. The first candidate that can be created (with missing parents; one that
// exists is fine) wins; nothing is written into it. The state folder, when the second candidate
// creates it, is created by create_state_folder. Throws NoResultFolder when both fail.
std::filesystem::path choose_result_dir(const std::optional<std::filesystem::path>& documents,
                                        const std::filesystem::path& home,
                                        const std::filesystem::path& state_dir);

// The same for this user, asking the system for the Documents folder.
std::filesystem::path user_result_dir(const std::filesystem::path& state_dir);

}  // namespace vl_cep_engine
