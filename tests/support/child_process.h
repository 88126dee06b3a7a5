// Starting a program as the panel starts the engine: an argument list, extra environment
// variables, standard output and standard error on pipes that the test reads.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl_test {

struct ChildOptions {
  std::vector<std::string> args;                    // after the program name
  std::map<std::string, std::string> environment;   // set (or overridden) for the child
  bool with_stdout = true;                          // false: the child has no standard output
};

class ChildProcess {
 public:
  // Starts `program`. Throws std::runtime_error when it cannot be started.
  ChildProcess(const std::filesystem::path& program, const ChildOptions& options);
  // Kills the child if it still runs.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  std::int64_t pid() const;

  // The next line of standard output, without its line break (LF or CR LF), as the bytes came;
  // absent when the output ended or nothing came within `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  // The next line exactly as it came, with its line break.
  std::optional<std::string> read_raw_line(std::chrono::milliseconds timeout);

  // Everything written to standard output and standard error so far.
  std::string stdout_text();
  std::string stderr_text();

  // The exit code once the child ended within `timeout`; absent while it still runs.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // Ends the child at once and reaps it.
  void kill();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The folder of the running test program, where the build puts every program.
std::filesystem::path program_folder();

// The engine built beside the tests.
std::filesystem::path engine_program();

}  // namespace vl_test
