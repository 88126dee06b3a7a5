// Test access to the stand-in web service that the CTest fixture `standin_service` runs: each
// test works in a tenant of its own (the path prefix /t/<name>), scripts it through the
// control endpoints and reads back what it received.
#pragma once

#include "platform/http.h"
#include "service/client.h"
#include "service/fake_clock.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_folder.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vl_client::testing {

// What the tests share, from tests/support.
using vl_test::random_bytes;
using vl_test::read_file;
using vl_test::TempFolder;
using vl_test::write_file;

// The stand-in's address and CA, read from $VL_STANDIN_SERVICE_DIR.
struct StandIn {
  std::string origin;               // "https://127.0.0.1:<port>"
  int port = 0;
  std::filesystem::path ca_file;
  static const StandIn& get();
};

class Tenant {
 public:
  Tenant();  // a fresh, uniquely named tenant
  const std::string& name() const { return name_; }
  std::string base_url() const { return StandIn::get().origin + "/t/" + name_; }
  // The same tenant reached under another origin (the name "localhost").
  std::string other_origin_base_url() const {
    return "https://localhost:" + std::to_string(StandIn::get().port) + "/t/" + name_;
  }

  Value control(const std::string& method, const std::string& sub, const Value& body = Value());
  void add_account(const std::string& email, const std::string& password, Value extra = Value::object());
  std::string session_token(const std::string& email);
  void fault(const Value& f) { control("POST", "faults", f); }
  void job(const Value& plan) { control("POST", "jobs", plan); }
  void font(const Value& plan) { control("POST", "fonts", plan); }
  Value requests() { return control("GET", "requests")["requests"]; }
  std::vector<Value> requests_to(const std::string& path);
  Value state() { return control("GET", "state"); }
  // The whole body of a recorded request, as received.
  std::string body_of(const Value& record);

  // Settings for a client of this tenant: the stand-in's CA and, when given, a fake clock.
  ClientSettings settings(FakeClock* clock = nullptr) const;
  std::unique_ptr<VelloraClient> client(FakeClock* clock = nullptr) const;
  // A client signed in as a fresh account with `credits`.
  std::unique_ptr<VelloraClient> signed_in_client(FakeClock* clock = nullptr, long long credits = 100);

 private:
  std::string name_;
  std::unique_ptr<vl_platform::http::Session> control_;
};

// A port that accepts connections and never answers: a TLS handshake there stalls.
int silent_port();

}  // namespace vl_client::testing
