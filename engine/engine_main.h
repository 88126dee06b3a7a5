// The engine process from load to serving.
//
// Load (before the command line is read): the state paths are computed (nothing created), the
// results folder is chosen and created, the idle clock starts. Without a results folder the
// engine stops with "No writable folder for results." on standard error and exit code 1,
// writing nothing. Then the command line is parsed (exit 0 after --help, 2 after an error, with
// no thread started and nothing written).
//
// Start-up, in this order, inside the last-resort handler:
//   1. the Api is created (it starts the worker thread);
//   2. the server is bound to 127.0.0.1 on --port (0: any free port);
//   3. with a non-zero --parent-pid, the parent watch starts;
//   4. the state folder is created and engine.json written: {"port", "token", "pid"};
//   5. the log gets "engine up on 127.0.0.1:<port> (parent <pid or ->)";
//   6. with --ready-file, that file receives the bound port (no line break);
//   7. "VL_ENGINE_READY <port>" and CR LF go to standard output at once;
//   8. requests are served until the process ends.
// Failures of steps 4, 6 and 7 are ignored one by one. So whoever sees the ready line or the
// ready file can connect at once, and engine.json and the start line come before both.
// Any failure out of steps 1-8 (a port that cannot be bound, above all) is logged as
// "engine crashed:" with its trace and ends the process with code 1.
#pragma once

#include <string>

#include "engine/value.h"

namespace vl_cep_engine {

// Runs the engine; answers the exit code (the engine's own main ends the process with it at
// once). In practice it returns only on a failure, after --help, or after a command-line error.
int engine_main(int argc, char** argv);

// The text of engine.json.
std::string engine_file_text(int port, const std::string& token, long long pid);

}  // namespace vl_cep_engine
