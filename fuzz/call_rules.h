// The engine as the two protocol targets drive it — a real Api with its worker thread and the
// real method table, its files in the target's own folder, the service out of reach, no
// Illustrator and no desktop — and the rules every /call answer must keep.
#pragma once

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "engine/api.h"
#include "engine/call_handler.h"
#include "engine/dispatch.h"
#include "engine/wire.h"
#include "fuzz/fuzz_support.h"

namespace vl_fuzz {

inline constexpr const char* kToken = "fuzz-token";
inline constexpr const char* kSessionToken = "fuzz-session";

// Point the service client at a loopback port where nothing listens (every exchange is refused
// at once), before the client library reads its settings when the program loads, whatever the
// environment said: a fuzz run never reaches a real service.
__attribute__((constructor(101))) static void keep_the_service_out_of_reach() {
  ::setenv("VL_BASE_URL", "https://127.0.0.1:9", 1);
  ::unsetenv("VL_EXTRA_CA_FILE");
  ::unsetenv("VL_SIM_ILLUSTRATOR_SCENE");  // no scene: Illustrator counts as not installed
}

struct EngineWorld {
  vl_cep_engine::EngineFiles files;
  std::unique_ptr<vl_cep_engine::Api> api;
  vl_cep_engine::IdleClock idle{[this] { return now; }};
  vl_cep_engine::IdleClock::Clock::time_point now{};
  std::unique_ptr<vl_cep_engine::CallHandler> handler;

  EngineWorld() {
    const auto& root = scratch_folder();
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "home" / "data").c_str(), 1);
    files = vl_cep_engine::state_files_under(root / "local");
    files.result_dir = root / "results";
    std::filesystem::create_directories(files.result_dir);
    vl_cep_engine::ApiSeams seams;
    // Opening a path never reaches the desktop.
    seams.shell_open = [](const std::filesystem::path&) { return std::string(); };
    seams.illustrator_waits.status = std::chrono::milliseconds(2000);
    seams.illustrator_waits.probe = std::chrono::milliseconds(2000);
    api = std::make_unique<vl_cep_engine::Api>(files, std::move(seams));
    handler = std::make_unique<vl_cep_engine::CallHandler>(*api, vl_cep_engine::method_table(), kToken, idle);
    VL_FUZZ_CHECK(api->client().base_url() == "https://127.0.0.1:9",
                  "the service client would reach " + api->client().base_url());
  }

  // The engine's one instance for the whole run.
  static EngineWorld& get() {
    static EngineWorld* world = new EngineWorld();
    return *world;
  }

  void sign_in(bool yes) { api->client().set_token(yes ? std::optional<std::string>(kSessionToken) : std::nullopt); }

  std::size_t log_size() const {
    std::error_code ec;
    auto n = std::filesystem::file_size(files.log_file, ec);
    return ec ? 0 : static_cast<std::size_t>(n);
  }
  std::string log_from(std::size_t at) const { return read_bytes(files.log_file).substr(at); }
};

// What a request must be answered with, as far as the protocol fixes it before the operation
// runs: the status and the whole payload for the refusals of the protocol itself; for a
// request that reaches an operation, its name.
struct Expected {
  int status = 200;
  std::optional<vl_cep_engine::Value> payload;  // the whole payload, when it is fixed
  std::string method;                           // the operation reached, when status is 200
};

// The protocol's steps 5 to 7 for a body that passed the token and the path.
inline Expected expected_for_body(std::string_view body_text, bool signed_in) {
  using vl_cep_engine::Value;
  Expected e;
  auto refusal = [&](int status, std::string text) {
    e.status = status;
    e.payload = Value::object();
    (*e.payload)["error"] = std::move(text);
    return e;
  };
  Value body;
  try {
    body = vl_cep_engine::from_json_text(body_text.empty() ? "{}" : body_text);
  } catch (const vl_cep_engine::JsonTextError&) {
    e.status = 400;
    return e;
  }
  if (!body.is_object()) {
    e.status = 400;
    return e;
  }
  std::string method;
  if (auto it = body.find("method"); it != body.end() && vl_cep_engine::is_set(*it)) {
    method = vl_cep_engine::value_text(*it);
  }
  if (!vl_cep_engine::is_public_method(method)) return refusal(404, "no such method: " + method);
  e.method = method;
  if (!signed_in && !vl_cep_engine::is_open_method(method)) {
    e.payload = Value::object();
    (*e.payload)["result"] = Value::object({{"ok", false}, {"locked", true}, {"message", "Sign in first."}});
  }
  return e;
}

inline std::vector<std::string> keys_of(const vl_cep_engine::Value& v) {
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The rules of one answer: `logged` is what the log received meanwhile.
inline void check_answer(const Expected& expected, int status, const vl_cep_engine::Value& payload,
                         const std::string& logged, const std::string& request) {
  using vl_cep_engine::Value;
  const std::string wire = vl_cep_engine::to_wire(payload);
  const std::string what = std::to_string(status) + " " + printable(wire, 600) + " for " + printable(request, 600);
  VL_FUZZ_CHECK(is_ascii(wire), what);
  VL_FUZZ_CHECK(payload.is_object(), what);
  if (expected.payload) {
    VL_FUZZ_CHECK(status == expected.status && payload == *expected.payload, what);
  }
  if (status != 200) {
    VL_FUZZ_CHECK(status == expected.status || (status == 500 && expected.status == 200), what);
    VL_FUZZ_CHECK(keys_of(payload) == std::vector<std::string>{"error"} && payload["error"].is_string(), what);
    const std::string& error = payload["error"].get_ref<const std::string&>();
    if (status == 400) VL_FUZZ_CHECK(starts_with(error, "bad request: "), what);
    if (status == 403) VL_FUZZ_CHECK(error == "bad token", what);
    if (status == 404) VL_FUZZ_CHECK(error == "not found" || starts_with(error, "no such method: "), what);
    if (status == 500) {
      // "<kind>: <text>", and the failure is logged under the method's name.
      std::size_t colon = error.find(": ");
      VL_FUZZ_CHECK(colon != std::string::npos && colon > 0, what);
      VL_FUZZ_CHECK(logged.find("  " + expected.method + " failed:\r\n") != std::string::npos,
                    what + "; log: " + printable(logged));
    }
  } else {
    VL_FUZZ_CHECK(expected.status == 200, what);
    VL_FUZZ_CHECK(keys_of(payload) == std::vector<std::string>{"result"}, what);
    const Value& result = payload["result"];
    // A refusal: ok false and a message, and locked only for the sign-in refusal.
    if (result.is_object() && result.contains("ok") && result["ok"] == false && result.contains("message")) {
      VL_FUZZ_CHECK(result["message"].is_string() && !result["message"].get_ref<const std::string&>().empty(), what);
      if (result.contains("locked")) {
        VL_FUZZ_CHECK(keys_of(result) == (std::vector<std::string>{"ok", "locked", "message"}) &&
                          result["locked"] == true && result["message"] == "Sign in first.",
                      what);
      }
    } else if (expected.method == "poll") {
      VL_FUZZ_CHECK(keys_of(result) == (std::vector<std::string>{"lines", "busy", "done", "quote"}), what);
      VL_FUZZ_CHECK(result["lines"].is_array() && result["busy"].is_string(), what);
      for (const auto& line : result["lines"]) VL_FUZZ_CHECK(line.is_string(), what);
      VL_FUZZ_CHECK(result["done"].is_null() || (result["done"].is_object() && result["done"]["ok"].is_boolean()),
                    what);
      VL_FUZZ_CHECK(result["quote"].is_null() || result["quote"].is_object(), what);
    } else if (expected.method == "clear_done" || expected.method == "answer_quote" || expected.method == "logout" ||
               expected.method == "save_prefs") {
      VL_FUZZ_CHECK(result == Value::object({{"ok", true}}), what);
    } else if (expected.method == "illustrator_status") {
      VL_FUZZ_CHECK(result.is_object() && result["connected"].is_boolean(), what);
    } else {
      VL_FUZZ_CHECK(result.is_object() && (result.contains("ok") || expected.method == "bootstrap"), what);
    }
  }
  if (status != 500 && !expected.method.empty()) {
    VL_FUZZ_CHECK(logged.find("  " + expected.method + " failed:") == std::string::npos,
                  what + "; log: " + printable(logged));
  }
}

// The rules of an answer to a request whose content is not known: the statuses and forms the
// protocol allows, and a log entry exactly for a 500.
inline void check_any_answer(int status, const vl_cep_engine::Value& payload, const std::string& logged,
                             const std::string& request) {
  const std::string wire = vl_cep_engine::to_wire(payload);
  const std::string what = std::to_string(status) + " " + printable(wire, 600) + " for " + printable(request, 600);
  static const std::set<int> allowed = {200, 400, 403, 404, 500, 501};
  VL_FUZZ_CHECK(allowed.count(status) == 1, what);
  VL_FUZZ_CHECK(payload.is_object(), what);
  if (status == 200) {
    VL_FUZZ_CHECK(keys_of(payload) == std::vector<std::string>{"result"}, what);
  } else {
    VL_FUZZ_CHECK(keys_of(payload) == std::vector<std::string>{"error"} && payload["error"].is_string(), what);
    const std::string& error = payload["error"].get_ref<const std::string&>();
    if (status == 400) VL_FUZZ_CHECK(starts_with(error, "bad request: "), what);
    if (status == 403) VL_FUZZ_CHECK(error == "bad token", what);
    if (status == 404) VL_FUZZ_CHECK(error == "not found" || starts_with(error, "no such method: "), what);
    if (status == 501) VL_FUZZ_CHECK(starts_with(error, "unsupported method: "), what);
  }
  const bool failure_logged = logged.find(" failed:\r\n") != std::string::npos;
  VL_FUZZ_CHECK(failure_logged == (status == 500), what + "; log: " + printable(logged));
}

}  // namespace vl_fuzz
