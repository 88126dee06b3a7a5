#include "service/integration/standin.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

namespace vl_client::testing {
namespace {

std::filesystem::path host_path(std::string p) {
#ifdef _WIN32
  // The fixture writes host paths; wine shows the host's root as drive Z:.
  if (!p.empty() && p[0] == '/') p = "Z:" + p;
#endif
  return std::filesystem::path(p);
}

std::unique_ptr<vl_platform::http::Session> control_session() {
  vl_platform::http::SessionOptions o;
  o.extra_ca_file = StandIn::get().ca_file;
  return std::make_unique<vl_platform::http::Session>(o);
}

}  // namespace

const StandIn& StandIn::get() {
  static const StandIn s = [] {
    const char* dir = std::getenv("VL_STANDIN_SERVICE_DIR");
    if (!dir || !*dir) throw std::runtime_error("VL_STANDIN_SERVICE_DIR is not set; run the tests through ctest");
    std::filesystem::path folder = host_path(dir);
    std::ifstream in(folder / "port");
    int port = 0;
    if (!(in >> port) || port <= 0) throw std::runtime_error("the stand-in service is not running");
    StandIn r;
    r.port = port;
    r.origin = "https://127.0.0.1:" + std::to_string(port);
    r.ca_file = folder / "ca.pem";
    return r;
  }();
  return s;
}

Tenant::Tenant() : control_(control_session()) {
  static std::atomic<int> n{0};
  std::random_device rd;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string base = info ? std::string(info->name()) : "t";
  std::string clean;
  for (char c : base) clean += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  name_ = clean.substr(0, 40) + "-" + std::to_string(rd() % 1000000) + "-" + std::to_string(n++);
}

Value Tenant::control(const std::string& method, const std::string& sub, const Value& body) {
  vl_platform::http::Request r;
  r.method = method;
  r.url = base_url() + "/_control/" + sub;
  std::string text = body.is_null() ? "" : body.dump();
  if (method == "POST") r.body = &text;
  r.headers.push_back({"Content-Type", "application/json"});
  r.timeout = std::chrono::milliseconds(20000);
  auto answer = control_->send(r);
  if (answer.status != 200) {
    throw std::runtime_error("control " + sub + " answered " + std::to_string(answer.status) + ": " + answer.body);
  }
  return Value::parse(answer.body);
}

void Tenant::add_account(const std::string& email, const std::string& password, Value extra) {
  Value a = extra.is_object() ? extra : Value::object();
  a["email"] = email;
  a["password"] = password;
  control("POST", "accounts", a);
}

std::string Tenant::session_token(const std::string& email) {
  return control("POST", "sessions", Value{{"email", email}})["token"].get<std::string>();
}

std::vector<Value> Tenant::requests_to(const std::string& path) {
  std::vector<Value> out;
  for (const Value& r : requests()) {
    if (r["path"] == path) out.push_back(r);
  }
  return out;
}

ClientSettings Tenant::settings(FakeClock* clock) const {
  ClientSettings s;
  s.extra_ca_file = StandIn::get().ca_file;
  if (clock) s.timing = clock->timing();
  return s;
}

std::unique_ptr<VelloraClient> Tenant::client(FakeClock* clock) const {
  return std::make_unique<VelloraClient>(base_url(), settings(clock));
}

std::unique_ptr<VelloraClient> Tenant::signed_in_client(FakeClock* clock, long long credits) {
  add_account("designer@example.test", "pw-1", Value{{"credits", credits}, {"name", "Dee"}});
  auto c = client(clock);
  c->set_token(session_token("designer@example.test"));
  return c;
}

int silent_port() {
  Tenant t;
  return t.control("POST", "silent-port", Value::object())["port"].get<int>();
}

std::string Tenant::body_of(const Value& record) {
  vl_platform::http::Request r;
  r.url = base_url() + "/_control/body?seq=" + std::to_string(record["seq"].get<int>());
  r.timeout = std::chrono::milliseconds(20000);
  auto answer = control_->send(r);
  if (answer.status != 200) throw std::runtime_error("no body kept for request " + record.dump());
  return answer.body;
}

}  // namespace vl_client::testing
