#include "engine/engine_main.h"

#include <system_error>
#include <thread>

#include "engine/api.h"
#include "engine/call_handler.h"
#include "engine/command_line.h"
#include "engine/dispatch.h"
#include "engine/engine_files.h"
#include "engine/failure.h"
#include "engine/http_server.h"
#include "engine/log.h"
#include "engine/parent_watch.h"
#include "engine/run_rules.h"
#include "engine/server_limits.h"
#include "engine/wire.h"
#include "platform/files.h"
#include "platform/process_info.h"
#include "platform/resources.h"
#include "platform/standard_streams.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {

namespace streams = vl_platform::standard_streams;

std::string engine_file_text(int port, const std::string& token, long long pid) {
  Value r;
  r["port"] = port;
  r["token"] = token;
  r["pid"] = pid;
  return to_wire(r);
}

namespace {

// Start-up and serving; throws on any failure that must take the crash path.
int start_and_serve(const CommandLine& line, const EngineFiles& files, IdleClock& idle,
                    const WatchTiming& timing) {
  // An engine sits idle for hours between requests that carry pictures of tens of megabytes:
  // the memory of each such block goes back to the system as soon as it is freed.
  vl_platform::resources::return_large_blocks_when_freed(1024 * 1024);
  // The request threads mostly wait on their sockets: a few heaps serve them all, and a burst
  // of them leaves no heap of its own behind per thread.
  vl_platform::resources::limit_heaps(2);
  // Every connection costs a descriptor, so the engine takes all that it may have, and keeps
  // a share of them free of connections that have not yet sent their request.
  ServerLimits limits;
  limits.unfinished_limit = unfinished_limit_for(vl_platform::resources::raise_descriptor_limit());
  limits.waiting_limit = limits.unfinished_limit;
  // The Api, the handler and the server live for the rest of the process, which ends by an
  // immediate exit while request threads and the worker may still use them: they are never
  // destroyed.
  ApiSeams seams;
  // Read here, once, so that no other Api (the tests' among them) depends on the environment.
  seams.quote_wait = quote_wait_from_environment();
  Api* api = new Api(files, std::move(seams));
  CallHandler* handler = new CallHandler(*api, method_table(), line.token, idle);
  LoopbackServer* server = new LoopbackServer(*handler, line.port, limits);
  const int port = server->port();

  if (line.parent_pid != 0) {
    std::thread([pid = line.parent_pid, api, &idle, timing] {
      watch_parent(pid, *api, idle, timing, real_watch_hooks());
    }).detach();
  }

  prepare_state_folder(files);
  vl_platform::files::replace_atomically(
      files.engine_file,
      engine_file_text(port, line.token, vl_platform::process_info::own_pid()),
      /*durable=*/false);

  api->_log("engine up on 127.0.0.1:" + std::to_string(port) + " (parent " +
            (line.parent_pid != 0 ? std::to_string(line.parent_pid) : std::string("-")) + ")");

  if (!line.ready_file.empty()) {
    // Replaced whole, so that a panel watching for the file never reads half a port number.
    vl_platform::files::replace_atomically(vl_text::path_from_utf8(line.ready_file), std::to_string(port),
                                           /*durable=*/false);
  }

  streams::write_out("VL_ENGINE_READY " + std::to_string(port) + "\r\n");

  server->serve();
  return 0;
}

}  // namespace

int engine_main(int argc, char** argv) {
  streams::prepare();

  // Load. Later subsystems compute their load-time values here too; a failure of any of them
  // ends the engine like the missing results folder: code 1, the failure on standard error,
  // nothing logged.
  EngineFiles files;
  WatchTiming timing;
  try {
    files = user_state_files();
    files.result_dir = user_result_dir(files.state_dir);
    timing = watch_timing_from_environment();
  } catch (const std::exception& e) {
    streams::write_err(std::string(e.what()) + "\n");
    return 1;
  }
  // The idle clock starts when the engine loads, not when the server is bound.
  static IdleClock idle;

  ParsedCommandLine parsed = parse_command_line(vl_platform::process_info::utf8_arguments(argc, argv));
  if (!parsed.line) {
    if (!parsed.to_stdout.empty()) streams::write_out(parsed.to_stdout);
    if (!parsed.to_stderr.empty()) streams::write_err(parsed.to_stderr);
    return parsed.exit_code;
  }

  try {
    return start_and_serve(*parsed.line, files, idle, timing);
  } catch (...) {
    try {
      FailureDescription f = describe_current_failure();
      append_log(files.state_dir, files.log_file, "engine crashed:\n" + f.trace);
    } catch (...) {
    }
    return 1;
  }
}

}  // namespace vl_cep_engine
