// The engine's command line. Exactly four options, each taking its value as the next argument
// or after "=":
//   --token TEXT        required, not empty: the loopback token every request must carry
//   --port N            loopback port to bind; 0 (the default) lets the system pick one
//   --parent-pid N      the panel's process id; 0 (the default) means no parent watch
//   --ready-file PATH   a file that receives the bound port once the engine is ready
// plus --help (-h). Anything else is an error. Integers are whole decimal numbers with an
// optional sign; whether a port is in range is for the binding to say.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vl_cep_engine {

struct CommandLine {
  std::string token;
  long long port = 0;
  long long parent_pid = 0;
  std::string ready_file;  // UTF-8; empty: none
};

struct ParsedCommandLine {
  std::optional<CommandLine> line;  // set when the engine is to start
  int exit_code = 0;                // otherwise: 0 after --help, 2 after an error
  std::string to_stdout;            // the usage, after --help
  std::string to_stderr;            // the error and the usage, after an error
};

// Parses `args` (the program name first, UTF-8). Starts nothing and writes nothing.
ParsedCommandLine parse_command_line(const std::vector<std::string>& args);

// Reads a whole decimal number with an optional sign and blanks around it. A value too large
// for the type saturates (and so is out of range for any port or process id).
std::optional<long long> parse_whole_number(const std::string& text);

}  // namespace vl_cep_engine
