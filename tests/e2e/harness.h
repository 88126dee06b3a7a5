// The black-box harness: the real engine process started as the panel starts it, the stand-in
// web service over real HTTPS, and what a test needs to drive both and look at what they left.
//
// Everything a test starts belongs to one object that ends it when it goes, also when the test
// fails or throws: the engine and the stand-in are killed and reaped, and their folders removed.
// As a second guard, both watch this test program's process id and end by themselves once it is
// gone (the stand-in within a second, the engine after its idle time), so a crashed test leaves
// nothing running. (A stand-in shared through the CTest fixture, below, is the fixture's to end.)
//
// Failures of the harness itself (a program that does not start, a call that gets no answer, a
// wait that times out) are thrown as HarnessError; GoogleTest reports them as the test's failure.
//
// A typical test:
//
//   E2E world;                                  // a home folder and a running stand-in
//   world.service().add_account({{"email", "ann@example.com"}, {"password", "pw"}});
//   Engine& engine = world.start_engine();      // bound, announced, ready
//   Json answer = engine.result("login", Json::array({"ann@example.com", "pw", true}));
//   ... engine.restart(); engine.result("bootstrap") ...
//   Finished f = engine.wait_done();            // after queuing a run: its lines and DoneRecord
//
// The stand-in service is a Node program. On Linux every test starts one of its own. A Windows
// program under wine cannot start it, so there the suite uses the one stand-in that the CTest
// fixture `standin_service` runs (VL_STANDIN_SERVICE_DIR names its folder), each test in a
// tenant of its own; such a stand-in cannot be stopped by a test. Name every test file that uses
// the harness *_service_test.cpp: the Windows build leaves those out unless tests/e2e/
// CMakeLists.txt lists them as running under wine.
//
// Build tests on Json::array({...}) for argument lists: a braced list of two items whose first
// is a text would otherwise become an object.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/mutex.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_folder.h"

namespace vl_platform::http {
class Session;
}

namespace vl_e2e {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

class HarnessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------------------------
// The stand-in web service: standins/service/server.mjs in a folder of its own, with a test CA
// made for it. Tests script it through its control endpoints; see the comments of server.mjs
// for the shapes of accounts, faults, job plans and font plans.
class StandinService {
 public:
  // Starts the stand-in with `dir` as its folder (certificate, pid and port files) and waits for
  // its ready line. Throws HarnessError when it does not come within 20 seconds.
  explicit StandinService(const fs::path& dir);
  // A tenant of its own, named after the running test, in the stand-in that the CTest fixture
  // runs; null when VL_STANDIN_SERVICE_DIR is not set. Throws HarnessError when the folder
  // names no running stand-in.
  static std::unique_ptr<StandinService> shared_tenant();
  // Kills the stand-in if it still runs.
  ~StandinService();
  StandinService(const StandinService&) = delete;
  StandinService& operator=(const StandinService&) = delete;

  int port() const { return port_; }
  // What VL_BASE_URL must hold for the engine to use this stand-in: "https://127.0.0.1:<port>",
  // followed by "/t/<tenant>" in a shared stand-in.
  std::string base_url() const;
  // The PEM file of the CA that signed the stand-in's certificate.
  fs::path ca_file() const { return dir_ / "ca.pem"; }
  // True when this object started the stand-in and can stop it.
  bool owns_process() const { return process_ != nullptr; }
  // The environment that points an engine at this stand-in: VL_BASE_URL and VL_EXTRA_CA_FILE.
  std::map<std::string, std::string> engine_environment() const;

  // One control call: `method` "GET" or "POST", `what` the part after "/_control/"
  // ("accounts", "faults", "jobs", "fonts", "requests", "state", "reset", ...). Answers the
  // control's JSON answer; throws HarnessError for an answer other than 200.
  Json control(const std::string& method, const std::string& what, const Json& body = nullptr);

  // An account that can sign in: {"email", "password" (default "secret"), "credits" (default
  // 100), "name", "isAdmin", "user", "loginAnswer", "syncAnswer"}.
  void add_account(const Json& account);
  // A session token for `email` as if that user had signed in elsewhere.
  std::string open_session(const std::string& email);
  // Scripted faults, each {"method", "path", "times" (default 1, -1 always), "skip", "action"
  // ("answer", "html", "drop", "drop-during", "delay", "stall-body"), "status", "body", ...};
  // matched in order against the requests that follow.
  void script(const Json& fault_or_list);
  // Plans for the generation jobs and font jobs that the next submissions take, in order.
  void plan_jobs(const Json& plan_or_list);
  void plan_fonts(const Json& plan_or_list);
  // Every request the service received (control calls excepted), oldest first; each record has
  // "method", "path", "headers", "json" (long texts abbreviated), "fault", ...
  Json requests();
  // Those with this method and path.
  Json requests_to(const std::string& method, const std::string& path);
  void clear_requests();
  // Credits per account, jobs with their states and polls, recoveries, submissions.
  Json state();

  // Ends the stand-in at once, as a service that goes away. Throws HarnessError for a shared
  // stand-in, which other tests still use.
  void stop();

 private:
  StandinService() = default;
  void open_control_session();

  fs::path dir_;
  std::string tenant_prefix_;  // "" or "/t/<tenant>"
  std::unique_ptr<vl_test::ChildProcess> process_;
  int port_ = 0;
  // Control exchanges go one at a time: a Session is not thread-safe.
  vl_platform::Mutex session_lock_;
  std::unique_ptr<vl_platform::http::Session> session_ VL_PT_GUARDED_BY(session_lock_);
};

// ---------------------------------------------------------------------------------------------
// A program the engine runs instead of the desktop's opener (VL_SHELL_OPEN): it only writes down
// each path it is asked to open, so a test sees exactly what reached the shell.
class ShellRecorder {
 public:
  explicit ShellRecorder(const fs::path& dir);
  std::map<std::string, std::string> engine_environment() const;
  // The paths opened so far, oldest first.
  std::vector<std::string> opened() const;

 private:
  fs::path program_;
  fs::path record_;
};

// ---------------------------------------------------------------------------------------------
// One answer of the engine over loopback HTTP.
struct Reply {
  int status = 0;    // 0 when no answer came
  std::string body;  // exactly as sent: key order and escapes can be checked on it
  Json json;         // the body parsed (keys in their order); discarded when it is not JSON
};

// What a finished user job left for the panel.
struct Finished {
  std::vector<std::string> lines;  // the progress lines, in order, gathered across the polls
  Json done;                       // the DoneRecord
};

struct EngineOptions {
  // Added to (or overriding) the engine's environment, after the stand-in's.
  std::map<std::string, std::string> environment;
  std::string token = "e2e-loopback-token";
  // Pass this test program's process id as the panel's, so an engine left behind ends itself.
  bool watch_this_process = true;
};

// The engine process in a home folder of the test's, started as the panel starts it: the
// loopback token, port 0, a ready file and the panel's process id on the command line; HOME,
// USERPROFILE, LOCALAPPDATA, XDG_CONFIG_HOME and XDG_DATA_HOME inside the home folder, so that
// the state folder, the results folder and the token store's key are the test's own.
class Engine {
 public:
  // Starts the engine at once. `service` may be null (the engine then keeps the built-in base
  // URL, which never resolves).
  Engine(const fs::path& home, const StandinService* service, EngineOptions options = {});
  // Kills the engine if it runs.
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Starts the engine and waits for its ready line and ready file; throws HarnessError when
  // they do not come or disagree. Kills a running one first.
  void start();
  // Kills the engine, as when Illustrator and the panel end without a word.
  void stop();
  void restart() {
    stop();
    start();
  }
  bool running();

  int port() const { return port_; }
  const std::string& token() const { return options_.token; }
  vl_test::ChildProcess& process() { return *process_; }

  // POSTs {"method", "args"} to /call with the token, as the panel does.
  Reply call(const std::string& method, const Json& args = Json::array());
  // The "result" of a call answered 200; throws HarnessError for any other answer.
  Json result(const std::string& method, const Json& args = Json::array());

  // A poll through the harness, whose progress lines are kept in lines().
  Json poll();
  // Polls (every 20 ms) until `until` holds for a PollRecord; answers that record. After the
  // tests' one deadline (vl_test::TEST_WAIT) fails the test and throws HarnessError, naming the
  // lines seen.
  Json poll_until(const std::function<bool(const Json&)>& until);
  // Polls until no user job is busy and a DoneRecord is there; answers it with every line
  // gathered since the last wait_done (or the start).
  Finished wait_done();
  const std::vector<std::string>& lines() const { return lines_; }

  // The engine's folders and files.
  fs::path state_dir() const;
  fs::path state_file() const { return state_dir() / "state.json"; }
  fs::path log_file() const { return state_dir() / "engine.log"; }
  // The results folder as the engine chooses it in this home: Documents/vellora/illustrator.
  fs::path result_dir() const;
  // state.json as text ("" when there is none) and parsed (null when there is none or it is
  // not JSON).
  std::string state_text() const;
  Json state() const;
  std::string log_text() const;

 private:
  fs::path home_;
  std::map<std::string, std::string> environment_;
  EngineOptions options_;
  std::unique_ptr<vl_test::ChildProcess> process_;
  // Read by the threads that call the engine while a test stops it.
  std::atomic<int> port_{0};
  std::vector<std::string> lines_;
  std::size_t lines_taken_ = 0;
};

// ---------------------------------------------------------------------------------------------
// One test's world: a home folder, the stand-in service (started at once, or a tenant of the
// shared one), a shell recorder, and the engines the test starts in that home, all ended in
// reverse order when it goes.
class E2E {
 public:
  E2E();
  ~E2E();

  const fs::path& home() const { return home_.path(); }
  StandinService& service() { return *service_; }
  ShellRecorder& shell() { return *shell_; }

  // Starts an engine in this world's home, pointed at the stand-in and the shell recorder.
  Engine& start_engine(EngineOptions options = {});
  // Adds an account to the stand-in and signs the engine in with it (remember as given);
  // answers the login's result.
  Json sign_in(Engine& engine, const std::string& email = "ann@example.com",
               const std::string& password = "pw", bool remember = true, long long credits = 100);

 private:
  vl_test::TempFolder root_;
  vl_test::TempFolder home_;
  std::unique_ptr<StandinService> service_;
  std::unique_ptr<ShellRecorder> shell_;
  std::vector<std::unique_ptr<Engine>> engines_;
};

}  // namespace vl_e2e
