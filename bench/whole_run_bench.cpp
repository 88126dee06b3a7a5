// The engine's share of a whole billed run: a 2000 x 2000 capture of the selection (480 pt at
// 300 ppi), the request to the web service, its poll, the result written and placed, the
// recovery acknowledgement and the balance refresh, with the panel polling all along. Measured
// in each round as the run's time less the stand-ins' time in that same round; it must stay at
// most 50 ms.
//
//   build/release/bin/whole_run_bench        (ROUNDS, default 9; VERBOSE=1 for a timeline)
//
// The release engine runs as the panel starts it, signed in at the stand-in web service, over a
// document of the simulated Illustrator with thousands of small shapes in the selection. Each
// round sends `run` for an action and then `poll` every 2 ms until the run has finished; the
// run's time goes from the `run` request to the poll that hands over the finished record. The
// service answers at once: the submit with a job id, the one poll with the uploaded picture as
// the result and a recovery id.
//
// Subtracted from the run, in the same round:
//   - the simulated Illustrator's own time, member access by member access (the capture's
//     rendering and PNG encoding, the placement, the scene saves), as it writes them to
//     VL_SIM_ILLUSTRATOR_TIMES while the engine runs;
//   - the web service's time with its transport: right after the run, this program makes the
//     run's four exchanges with the stand-in itself, as a client must at the least, over one
//     keep-alive HTTPS session with the same rules for reusing a connection (the engine's own
//     request body with a new request id; the client's fixed 2.5 s before its poll; the
//     acknowledgement; the account sync), and times them. The stand-in's own time for the
//     engine's requests is shown beside it, and so is the share with the wire counted as the
//     engine's (the run less the stand-ins' own times and the 2.5 s wait).
// What is left is the engine's: its loopback and worker, the bridge, building the upload and
// reading the answers, decoding the result into its file, and the checks in between. The
// figure is the median over the rounds, after one round to warm up.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"
#include "platform/process_info.h"
#include "service/client.h"
#include "tests/support/child_process.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "text/path_utf8.h"

#ifndef VL_SOURCE_DIR
#error "VL_SOURCE_DIR must name the source tree"
#endif

namespace {

namespace fs = std::filesystem;
namespace http = vl_platform::http;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kToken = "bench";
constexpr const char* kEmail = "bench@example.com";
// The selection: 480 x 480 pt, so 2000 x 2000 px at 300 ppi.
const Json kSelection = Json::array({100, 900, 580, 420});
const bool kVerbose = std::getenv("VERBOSE") != nullptr;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "whole_run_bench: %s\n", what.c_str());
  std::exit(2);
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// A document whose selected square holds thousands of small shapes of many colours, so that the
// capture is a picture of some weight (about 0.9 MB as PNG), not a flat field.
std::string scene_text() {
  std::mt19937 random(7);
  auto in = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(random); };
  Json items = Json::array();
  items.push_back({{"id", 1}, {"kind", "rect"}, {"bounds", kSelection}, {"fill", "#f4f1ea"}});
  for (int i = 0; i < 6000; ++i) {
    double l = in(100, 575), t = in(425, 900);
    double w = in(1, 12), h = in(1, 12);
    char fill[8];
    std::snprintf(fill, sizeof fill, "#%06x", static_cast<unsigned>(random() & 0xFFFFFF));
    items.push_back({{"id", i + 2},
                     {"kind", i % 3 == 0 ? "ellipse" : "rect"},
                     {"bounds", Json::array({l, t, std::min(l + w, 580.0), std::max(t - h, 420.0)})},
                     {"fill", fill}});
  }
  Json doc = {{"name", "Bench.ai"},
              {"artboards", Json::array({{{"name", "Artboard 1"}, {"rect", Json::array({0, 1000, 1000, 0})}}})},
              {"items", items},
              {"selection", Json::array({1})}};
  return Json{{"documents", Json::array({doc})}}.dump();
}

void write_scene(const fs::path& file) {
  static const std::string text = scene_text();
  fs::path next = file;
  next += ".new";
  std::ofstream(next, std::ios::binary) << text;
  fs::rename(next, file);
}

// The text after `"key":"` in a JSON text, up to the next quote; found without reading the
// whole text as JSON, which is the client's work, not the service's.
std::string text_after(const std::string& json, const std::string& key) {
  std::string marker = "\"" + key + "\":\"";
  std::size_t at = json.find(marker);
  if (at == std::string::npos) fail("no " + key + " in " + json.substr(0, 200));
  at += marker.size();
  return json.substr(at, json.find('"', at) - at);
}

// The stand-in web service in a folder of its own, with a control session and a client session.
class Service {
 public:
  explicit Service(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    vl_test::ChildOptions options;
    options.args = {vl_text::utf8_of(fs::path(VL_SOURCE_DIR) / "standins" / "service" / "server.mjs"), "--dir", vl_text::utf8_of(dir),
                    "--watch-pid", std::to_string(vl_platform::process_info::own_pid())};
    process_ = std::make_unique<vl_test::ChildProcess>("/usr/bin/node", options);
    auto line = process_->read_line(20s);
    const std::string ready = "VL_STANDIN_SERVICE_READY ";
    if (!line || line->rfind(ready, 0) != 0) fail("the stand-in service did not start: " + process_->stderr_text());
    port_ = std::stoi(line->substr(ready.size()));
    http::SessionOptions o;
    o.extra_ca_file = dir / "ca.pem";
    control_ = std::make_unique<http::Session>(o);
    client_ = std::make_unique<http::Session>(o);
  }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  fs::path ca_file() const { return dir_ / "ca.pem"; }

  Json control(const std::string& method, const std::string& what, const Json& body = nullptr) {
    http::Request r;
    r.method = method;
    r.url = base_url() + "/_control/" + what;
    std::string text = body.is_null() ? "{}" : body.dump();
    if (method == "POST") {
      r.headers.push_back({"Content-Type", "application/json"});
      r.body = &text;
    }
    http::Response a = control_->send(r);
    if (a.status != 200) fail("control " + what + " answered " + std::to_string(a.status));
    return Json::parse(a.body, nullptr, false);
  }

  std::string raw_body(long long seq) {
    http::Request r;
    r.url = base_url() + "/_control/body?seq=" + std::to_string(seq);
    http::Response a = control_->send(r);
    if (a.status != 200) fail("no body kept for request " + std::to_string(seq));
    return a.body;
  }

  // One exchange as the client makes it (its headers and session token); answers the body.
  std::string exchange(const std::string& method, const std::string& path, const std::string* body,
                       const std::string& session_token) {
    http::Request r;
    r.method = method;
    r.url = base_url() + path;
    r.headers = {{"Content-Type", "application/json"},
                 {"Origin", vl_client::PLUGIN_ORIGIN},
                 {"Referer", vl_client::PLUGIN_ORIGIN + "/"},
                 {"User-Agent", std::string(vl_client::USER_AGENT)},
                 {"x-auth-token", session_token, true}};
    r.body = body;
    r.timeout = 60s;
    http::Response a = client_->send(r);
    if (a.status != 200) fail(method + " " + path + " answered " + std::to_string(a.status));
    return std::move(a.body);
  }

 private:
  fs::path dir_;
  std::unique_ptr<vl_test::ChildProcess> process_;
  int port_ = 0;
  std::unique_ptr<http::Session> control_;
  std::unique_ptr<http::Session> client_;
};

Json call(int port, const std::string& method, const Json& args = Json::array()) {
  vl_test::HttpReply r = vl_test::call(port, kToken, method, args.dump());
  Json j = Json::parse(r.body, nullptr, false);
  if (r.status != 200 || !j.is_object()) fail(method + " answered " + std::to_string(r.status) + ": " + r.body);
  return j["result"];
}

// One billed run through the engine, timed from the `run` request to the poll that hands over
// its finished record.
double run_through_engine(int port) {
  const auto start = Clock::now();
  Json queued = call(port, "run", Json::array({"action", {{"id", "vellora-1"}, {"ppi", 300}}}));
  if (queued != Json{{"ok", true}}) fail("run answered " + queued.dump());
  Json record;
  for (;;) {
    record = call(port, "poll");
    if (kVerbose) {
      for (const auto& line : record["lines"]) {
        std::printf("  %8.1f ms  %s\n", ms(Clock::now() - start), line.get<std::string>().substr(0, 60).c_str());
      }
    }
    if (!record["done"].is_null() && record["busy"] == "") break;
    std::this_thread::sleep_for(2ms);
  }
  const auto end = Clock::now();
  const Json& done = record["done"];
  if (done["ok"] != true || done["files"].size() != 1) fail("the run ended with " + done.dump());
  call(port, "clear_done");
  return ms(end - start);
}

// The run's four exchanges with the service, made directly: `body` is the engine's request.
double exchanges_directly(Service& service, std::string body, const std::string& session_token) {
  // A new request id, so that the service takes it as a new job.
  const std::string key = "\"requestId\": \"";
  std::size_t at = body.find(key);
  if (at == std::string::npos) fail("the engine's request has no requestId");
  at += key.size();
  static int serial = 0;
  char id[40];
  std::snprintf(id, sizeof id, "%032x", 0xbe0c0000 + ++serial);
  body.replace(at, body.find('"', at) - at, id);

  const auto start = Clock::now();
  const std::string job = text_after(service.exchange("POST", "/api/generate-job", &body, session_token), "jobId");
  std::this_thread::sleep_for(std::chrono::duration<double>(vl_client::POLL_INTERVAL_S));
  const std::string done = service.exchange("GET", "/api/generate-job/" + job, nullptr, session_token);
  const std::string empty = "{}";
  service.exchange("POST", "/api/recoverable/" + text_after(done, "recoveryId") + "/ack", &empty, session_token);
  service.exchange("GET", "/api/user/sync", nullptr, session_token);
  return ms(Clock::now() - start);
}

}  // namespace

int main() {
  const char* rounds_text = std::getenv("ROUNDS");
  const int rounds = rounds_text && std::atoi(rounds_text) > 0 ? std::atoi(rounds_text) : 9;

  char work_template[] = "/tmp/vl-whole-run-bench-XXXXXX";
  if (!mkdtemp(work_template)) fail("no temporary folder");
  const fs::path work = work_template;
  const fs::path home = work / "home";
  const fs::path scene = work / "scene.json";
  const fs::path sim_times = work / "sim-times.txt";
  fs::create_directories(home);
  write_scene(scene);

  Service service(work / "service");
  service.control("POST", "accounts", {{"email", kEmail}, {"password", "pw"}, {"credits", 100000}});
  const std::string session_token =
      service.control("POST", "sessions", {{"email", kEmail}})["token"].get<std::string>();
  const Json plan = {{"polls", 0}, {"recoveryId", "auto"}};

  vl_test::ChildProcess engine(vl_test::engine_program(),
                               vl_test::engine_options(home, {"--token", kToken, "--port", "0"},
                                                       {{"VL_BASE_URL", service.base_url()},
                                                        {"VL_EXTRA_CA_FILE", vl_text::utf8_of(service.ca_file())},
                                                        {"VL_SIM_ILLUSTRATOR_SCENE", vl_text::utf8_of(scene)},
                                                        {"VL_SIM_ILLUSTRATOR_TIMES", vl_text::utf8_of(sim_times)},
                                                        {"XDG_DATA_HOME", vl_text::utf8_of(home / ".local" / "share")}}));
  auto port = vl_test::read_ready_port(engine);
  if (!port) fail("the engine did not start: " + engine.stderr_text());
  if (call(*port, "login", Json::array({kEmail, "pw", false}))["ok"] != true) fail("the engine did not sign in");

  std::vector<double> shares, wire_shares;
  long long body_bytes = 0;
  std::printf("%6s %9s %12s %14s %14s %12s %9s\n", "round", "run ms", "Illustrator", "service+wire", "service own",
              "engine+wire", "engine");
  for (int round = 0; round <= rounds; ++round) {
    write_scene(scene);
    service.control("POST", "jobs", Json::array({plan, plan}));
    service.control("POST", "requests/clear");
    std::ofstream(sim_times, std::ios::trunc).close();
    const double run = run_through_engine(*port);

    double illustrator = 0;
    {
      std::ifstream times(sim_times);
      std::string kind, member;
      long long us = 0;
      while (times >> kind >> member >> us) illustrator += us / 1000.0;
    }
    double own = 0;
    std::string body;
    const Json received = service.control("GET", "requests");
    for (const auto& r : received["requests"]) {
      if (!r.contains("ms")) fail("a request without its time: " + r["path"].get<std::string>());
      own += r["ms"].get<double>();
      if (r["method"] == "POST" && r["path"] == "/api/generate-job") {
        body_bytes = r["bodyLength"].get<long long>();
        body = service.raw_body(r["seq"].get<long long>());
      }
    }
    if (body.empty()) fail("the stand-in kept no request body");
    const double direct = exchanges_directly(service, body, session_token);

    const double share = run - illustrator - direct;
    // Counting the wire as the engine's: the run less the stand-ins' own times and the wait.
    const double with_wire = run - illustrator - own - vl_client::POLL_INTERVAL_S * 1000;
    std::printf("%6d %9.1f %12.1f %14.1f %14.1f %12.1f %9.1f%s\n", round, run, illustrator, direct, own, with_wire,
                share, round == 0 ? "  (warm-up)" : "");
    if (round > 0) wire_shares.push_back(with_wire);
    if (round > 0) shares.push_back(share);
  }
  engine.kill();
  std::error_code ignored;
  fs::remove_all(work, ignored);

  const double share = median(shares);
  std::printf("request body (the capture as a data URL, and the action): %lld bytes\n", body_bytes);
  std::printf("with the wire counted as the engine's, median: %.1f ms\n", median(wire_shares));
  std::printf("the engine's share, median of %d rounds: %.1f ms (bound: 50 ms)\n", rounds, share);
  return share <= 50.0 ? 0 : 1;
}
