// Starting the real engine as the panel does, inside a private home folder, and reading its
// ready line.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/deadline.h"

namespace vl_test {

// The options that start the engine with `args` in the private home folder `home`: HOME and
// USERPROFILE name it, LOCALAPPDATA is home/AppData/Local, and XDG_CONFIG_HOME points inside it
// so that no user-dirs file of the machine is read. `environment` adds or overrides variables.
ChildOptions engine_options(const std::filesystem::path& home, std::vector<std::string> args,
                            std::map<std::string, std::string> environment = {});

// The engine's state folder for `home` as engine_options sets it up.
std::filesystem::path engine_state_dir(const std::filesystem::path& home);

// Reads the ready line "VL_ENGINE_READY <port>" (CR LF) and answers the port; absent when the
// output ended, timed out, or the line had another form.
std::optional<int> read_ready_port(ChildProcess& engine,
                                   std::chrono::milliseconds timeout = TEST_WAIT);

// An engine started in `home` that announced itself; killed when the object goes.
class StartedEngine {
 public:
  StartedEngine(const std::filesystem::path& home, std::vector<std::string> args,
                std::map<std::string, std::string> environment = {});
  ChildProcess& process() { return *process_; }
  // The port of the ready line; 0 when none came.
  int port() const { return port_; }

 private:
  std::unique_ptr<ChildProcess> process_;
  int port_ = 0;
};

}  // namespace vl_test
