#include "tests/e2e/harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/http.h"
#include "platform/paths.h"
#include "platform/process_info.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/wait.h"
#include "text/path_utf8.h"

#ifndef VL_STANDIN_SERVICE_SOURCE
#error "VL_STANDIN_SERVICE_SOURCE must name the folder of the stand-in service's sources"
#endif

namespace vl_e2e {
namespace {

namespace http = vl_platform::http;

std::string own_pid_text() { return std::to_string(vl_platform::process_info::own_pid()); }

// The first program called `name` on PATH.
fs::path program_on_path(const std::string& name) {
  std::string path = vl_platform::paths::env_text("PATH").value_or("/usr/bin:/bin");
  std::stringstream folders(path);
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (folder.empty()) continue;
    fs::path candidate = fs::path(folder) / name;
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  throw HarnessError(name + " is not on PATH; the black-box suite needs it for the stand-in service");
}

// A path that the CTest fixture wrote in the host's form; wine shows the host's root as drive Z:.
fs::path host_path(std::string p) {
#ifdef _WIN32
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
#endif
  return vl_text::path_from_utf8(p);
}

Json parse_or_discarded(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// StandinService

StandinService::StandinService(const fs::path& dir) : dir_(dir) {
  fs::create_directories(dir_);
  vl_test::ChildOptions options;
  options.args = {vl_text::utf8_of(fs::path(VL_STANDIN_SERVICE_SOURCE) / "server.mjs"), "--dir", vl_text::utf8_of(dir_),
                  "--watch-pid", own_pid_text()};
  process_ = std::make_unique<vl_test::ChildProcess>(program_on_path("node"), options);
  const std::string prefix = "VL_STANDIN_SERVICE_READY ";
  auto line = process_->read_line(vl_test::TEST_WAIT);
  if (!line || line->rfind(prefix, 0) != 0) {
    std::string err = process_->stderr_text();
    process_->kill();
    throw HarnessError("the stand-in service did not start: " + err);
  }
  port_ = std::stoi(line->substr(prefix.size()));
  open_control_session();
}

std::unique_ptr<StandinService> StandinService::shared_tenant() {
  auto dir = vl_platform::paths::env_text("VL_STANDIN_SERVICE_DIR");
  if (!dir || dir->empty()) return nullptr;
  std::unique_ptr<StandinService> s(new StandinService());
  s->dir_ = host_path(*dir);
  s->port_ = std::atoi(vl_test::read_file(s->dir_ / "port").c_str());
  if (s->port_ <= 0) throw HarnessError("no stand-in service runs for " + *dir);
  static std::atomic<unsigned> counter{0};
  std::string name = "e2e";
  if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) name = info->name();
  for (char& c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  s->tenant_prefix_ = "/t/" + name.substr(0, 40) + "-" + own_pid_text() + "-" + std::to_string(++counter);
  s->open_control_session();
  return s;
}

void StandinService::open_control_session() {
  http::SessionOptions session_options;
  session_options.extra_ca_file = ca_file();
  session_ = std::make_unique<http::Session>(session_options);
}

StandinService::~StandinService() {
  if (process_) process_->kill();
}

void StandinService::stop() {
  if (!process_) throw HarnessError("the shared stand-in service cannot be stopped by one test");
  process_->kill();
}

std::string StandinService::base_url() const {
  return "https://127.0.0.1:" + std::to_string(port_) + tenant_prefix_;
}

std::map<std::string, std::string> StandinService::engine_environment() const {
  return {{"VL_BASE_URL", base_url()}, {"VL_EXTRA_CA_FILE", vl_text::utf8_of(ca_file())}};
}

Json StandinService::control(const std::string& method, const std::string& what, const Json& body) {
  http::Request request;
  request.method = method;
  request.url = base_url() + "/_control/" + what;
  request.timeout = 10s;
  std::string text;
  if (method == "POST") {
    text = body.is_null() ? "{}" : body.dump();
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = &text;
  }
  http::Response response;
  {
    vl_platform::MutexLock hold(session_lock_);
    try {
      response = session_->send(request);
    } catch (const http::HttpFailure& f) {
      throw HarnessError("stand-in control " + what + " failed: " + f.what());
    }
  }
  if (response.status != 200) {
    throw HarnessError("stand-in control " + what + " answered " + std::to_string(response.status) +
                       ": " + response.body);
  }
  return parse_or_discarded(response.body);
}

void StandinService::add_account(const Json& account) { control("POST", "accounts", account); }

std::string StandinService::open_session(const std::string& email) {
  return control("POST", "sessions", Json{{"email", email}})["token"].get<std::string>();
}

void StandinService::script(const Json& fault_or_list) { control("POST", "faults", fault_or_list); }
void StandinService::plan_jobs(const Json& plan_or_list) { control("POST", "jobs", plan_or_list); }
void StandinService::plan_fonts(const Json& plan_or_list) { control("POST", "fonts", plan_or_list); }
Json StandinService::requests() { return control("GET", "requests")["requests"]; }
void StandinService::clear_requests() { control("POST", "requests/clear"); }
Json StandinService::state() { return control("GET", "state"); }

Json StandinService::requests_to(const std::string& method, const std::string& path) {
  Json out = Json::array();
  for (const auto& r : requests()) {
    if (r["method"] == method && r["path"] == path) out.push_back(r);
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// ShellRecorder

ShellRecorder::ShellRecorder(const fs::path& dir)
    : program_(dir / "record-open.sh"), record_(dir / "opened.txt") {
  fs::create_directories(dir);
  vl_test::write_file(program_, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + vl_text::utf8_of(record_) + "'\n");
  fs::permissions(program_, fs::perms::owner_all);
}

std::map<std::string, std::string> ShellRecorder::engine_environment() const {
  return {{"VL_SHELL_OPEN", vl_text::utf8_of(program_)}};
}

std::vector<std::string> ShellRecorder::opened() const {
  std::vector<std::string> out;
  std::stringstream in(vl_test::read_file(record_));
  std::string line;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Engine

Engine::Engine(const fs::path& home, const StandinService* service, EngineOptions options)
    : home_(home), options_(std::move(options)) {
  environment_["XDG_DATA_HOME"] = vl_text::utf8_of(home_ / ".local" / "share");
  if (service) {
    for (auto& [k, v] : service->engine_environment()) environment_[k] = v;
  }
  for (auto& [k, v] : options_.environment) environment_[k] = v;
  start();
}

Engine::~Engine() { stop(); }

void Engine::start() {
  stop();
  const fs::path ready = home_ / "engine.ready";
  std::error_code ec;
  fs::remove(ready, ec);
  std::vector<std::string> args = {"--token", options_.token, "--port", "0", "--ready-file", vl_text::utf8_of(ready)};
  if (options_.watch_this_process) {
    args.push_back("--parent-pid");
    args.push_back(own_pid_text());
  }
  process_ = std::make_unique<vl_test::ChildProcess>(vl_test::engine_program(),
                                                     vl_test::engine_options(home_, args, environment_));
  auto port = vl_test::read_ready_port(*process_);
  if (!port) {
    std::string err = process_->stderr_text();
    stop();
    throw HarnessError("the engine did not announce itself: " + err);
  }
  // The ready file is written before the ready line.
  if (vl_test::read_file(ready) != std::to_string(*port)) {
    stop();
    throw HarnessError("the ready file does not hold the port of the ready line");
  }
  port_ = *port;
}

void Engine::stop() {
  if (process_) process_->kill();
  port_ = 0;
}

bool Engine::running() { return process_ && !process_->wait(0ms); }

Reply Engine::call(const std::string& method, const Json& args) {
  Json body = Json::object();
  body["method"] = method;
  body["args"] = args;
  // Tens of MiB of picture take seconds to arrive in a sanitizer build on a busy machine; the
  // deadline only stops a call that would never be answered.
  auto http_reply = vl_test::post(port_, options_.token, body.dump(), "/call", {.timeout = 60s});
  Reply reply;
  reply.status = http_reply.status;
  reply.body = http_reply.body;
  reply.json = parse_or_discarded(reply.body);
  return reply;
}

Json Engine::result(const std::string& method, const Json& args) {
  Reply reply = call(method, args);
  if (reply.status != 200 || !reply.json.is_object() || !reply.json.contains("result")) {
    throw HarnessError(method + " answered " + std::to_string(reply.status) + ": " + reply.body);
  }
  return reply.json["result"];
}

Json Engine::poll() {
  Json record = result("poll");
  for (const auto& line : record["lines"]) lines_.push_back(line.get<std::string>());
  return record;
}

Json Engine::poll_until(const std::function<bool(const Json&)>& until) {
  Json record;
  if (!vl_test::wait_until([&] { return until(record = poll()); }, "the engine's poll", 20ms)) {
    std::string seen;
    for (const auto& l : lines_) seen += "\n  " + l;
    throw HarnessError("gave up polling; lines:" + seen + "\nlast poll: " + record.dump());
  }
  return record;
}

Finished Engine::wait_done() {
  Json record = poll_until([](const Json& r) { return r["busy"] == "" && !r["done"].is_null(); });
  Finished f;
  f.lines.assign(lines_.begin() + static_cast<std::ptrdiff_t>(lines_taken_), lines_.end());
  lines_taken_ = lines_.size();
  f.done = record["done"];
  return f;
}

fs::path Engine::state_dir() const { return vl_test::engine_state_dir(home_); }
fs::path Engine::result_dir() const { return home_ / "Documents" / "vellora" / "illustrator"; }
std::string Engine::state_text() const { return vl_test::read_file(state_file()); }
std::string Engine::log_text() const { return vl_test::read_file(log_file()); }

Json Engine::state() const {
  std::string text = state_text();
  if (text.empty()) return nullptr;
  Json parsed = parse_or_discarded(text);
  return parsed.is_discarded() ? Json() : parsed;
}

// ---------------------------------------------------------------------------------------------
// E2E

E2E::E2E()
    : service_(StandinService::shared_tenant()), shell_(std::make_unique<ShellRecorder>(root_ / "shell")) {
  if (!service_) service_ = std::make_unique<StandinService>(root_ / "service");
}

E2E::~E2E() {
  engines_.clear();
  service_.reset();
}

Engine& E2E::start_engine(EngineOptions options) {
  for (auto& [k, v] : shell_->engine_environment()) options.environment.try_emplace(k, v);
  engines_.push_back(std::make_unique<Engine>(home_.path(), service_.get(), std::move(options)));
  return *engines_.back();
}

Json E2E::sign_in(Engine& engine, const std::string& email, const std::string& password, bool remember,
                  long long credits) {
  service_->add_account({{"email", email}, {"password", password}, {"credits", credits}});
  Json answer = engine.result("login", Json::array({email, password, remember}));
  if (answer["ok"] != true) throw HarnessError("sign-in failed: " + answer.dump());
  return answer;
}

}  // namespace vl_e2e
