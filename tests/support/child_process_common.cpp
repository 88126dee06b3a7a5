#include "tests/support/child_process.h"

#include "platform/paths.h"

namespace vl_test {

std::filesystem::path program_folder() { return vl_platform::paths::program_path().parent_path(); }

std::filesystem::path engine_program() {
#ifdef _WIN32
  return program_folder() / "vellora-engine.exe";
#else
  return program_folder() / "vellora-engine";
#endif
}

}  // namespace vl_test
