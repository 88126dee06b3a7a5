// VelloraClient: construction, the header map, and the one exchange on which every call rests.

#include "service/client.h"
#include "text/ascii.h"

#include "platform/http_backend.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#ifndef VL_SERVICE_BASE_URL
#error "VL_SERVICE_BASE_URL must be defined by the build"
#endif
#ifndef VL_PLUGIN_ORIGIN
#error "VL_PLUGIN_ORIGIN must be defined by the build"
#endif

namespace vl_client {
namespace {

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// The POSTs that the service may receive twice without harm, which the session may therefore
// send again when a kept-open connection turns out dead before any answer: a second sign-in
// opens one more session, and a second acknowledgement of a delivered run changes nothing.
// Every other POST starts or charges work and is sent at most once; the generation submit
// repeats itself, under its request id (generation.cpp).
bool safe_to_repeat(const std::string& method, const std::string& path) {
  if (method == "GET") return true;
  static const std::string ack_prefix = "/api/recoverable/";
  static const std::string ack_suffix = "/ack";
  return path == "/api/auth/login" ||
         (path.size() > ack_prefix.size() + ack_suffix.size() && path.rfind(ack_prefix, 0) == 0 &&
          path.compare(path.size() - ack_suffix.size(), ack_suffix.size(), ack_suffix) == 0 &&
          path.find('/', ack_prefix.size()) == path.size() - ack_suffix.size());
}

}  // namespace

const std::string BUILT_IN_BASE_URL = VL_SERVICE_BASE_URL;
const std::string PLUGIN_ORIGIN = VL_PLUGIN_ORIGIN;
const std::string DEFAULT_BASE_URL = base_url_from_setting(env("VL_BASE_URL"));
const std::filesystem::path DEFAULT_EXTRA_CA_FILE = env("VL_EXTRA_CA_FILE").value_or("");

std::string base_url_from_setting(const std::optional<std::string>& value) {
  if (value) {
    std::string v(vl_text::trim_ascii_blanks(*value));
    if (!v.empty()) return v;
  }
  return BUILT_IN_BASE_URL;
}

Timing Timing::real() {
  Timing t;
  t.now = [] {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
  };
  t.sleep = [](double seconds) {
    if (seconds > 0) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  };
  return t;
}

VelloraClient::VelloraClient() : VelloraClient(DEFAULT_BASE_URL) {}

VelloraClient::VelloraClient(std::string base_url, ClientSettings settings)
    : base_url_(without_trailing_slashes(std::move(base_url))), settings_(std::move(settings)) {
  vl_platform::http::SessionOptions options;
  options.extra_ca_file = settings_.extra_ca_file;
  options.reuse_idle_limit = settings_.reuse_idle_limit;
  _session = settings_.http_backend
                 ? std::make_unique<vl_platform::http::Session>(options, settings_.http_backend(options))
                 : std::make_unique<vl_platform::http::Session>(options);
}

VelloraClient::~VelloraClient() = default;

void VelloraClient::sign_out() noexcept {
  vl_platform::MutexLock hold(_fields_lock);
  token_.reset();
  account_.reset();
  ++sign_outs_;
}

bool VelloraClient::sign_out_if_held(const std::string& token) noexcept {
  vl_platform::MutexLock hold(_fields_lock);
  if (token_ != token) return false;
  token_.reset();
  account_.reset();
  return true;
}

std::vector<std::pair<std::string, std::string>> VelloraClient::_headers(bool auth) const {
  std::vector<std::pair<std::string, std::string>> h = {
      {"Content-Type", "application/json"},
      {"Origin", PLUGIN_ORIGIN},
      {"Referer", PLUGIN_ORIGIN + "/"},
      {"User-Agent", std::string(USER_AGENT)},
  };
  if (auth) {
    auto t = token();
    if (t && !t->empty()) h.emplace_back("x-auth-token", *t);
  }
  return h;
}

void VelloraClient::say(const StatusFn& on_status, const std::string& line) const {
  if (on_status) on_status(line);
}

VelloraClient::Answer VelloraClient::exchange(const std::string& method, const std::string& url,
                                              const std::string* body, bool auth, double timeout,
                                              bool repeatable) {
  vl_platform::http::Request request;
  request.method = method;
  request.url = url;
  request.body = body;
  request.repeatable = repeatable;
  request.timeout = std::chrono::milliseconds(static_cast<long long>(timeout * 1000.0));
  vl_platform::MutexLock hold(_session_lock);
  for (auto& [name, value] : _headers(auth)) {
    request.headers.push_back({name, value, name == "x-auth-token"});
  }
  vl_platform::http::Response r = _session->send(request);
  return Answer{r.status, std::move(r.body), std::move(r.content_type), std::move(r.url)};
}

bool VelloraClient::from_other_origin(const Answer& answer) const {
  return !vl_platform::http::same_origin(answer.url, base_url_);
}

VelloraClient::Answer VelloraClient::download(const std::string& url, bool auth, double timeout) {
  using vl_platform::http::FailureKind;
  for (int attempt = 1;; ++attempt) {
    try {
      return exchange("GET", url, nullptr, auth, timeout);
    } catch (const vl_platform::http::HttpFailure& f) {
      const bool broke = f.kind() == FailureKind::connection || f.kind() == FailureKind::connect_timeout;
      if (!broke || attempt >= DOWNLOAD_RETRY_ATTEMPTS) throw;
    }
    {
      vl_platform::MutexLock hold(_session_lock);
      _session->close_idle_connections();
    }
    settings_.timing.sleep(DOWNLOAD_RETRY_BACKOFF_S * attempt);
  }
}

VLError VelloraClient::no_answer(const vl_platform::http::HttpFailure& failure, const std::string& host) {
  using vl_platform::http::FailureKind;
  VLError::Fields fields;
  fields.cause = std::current_exception();
  if (failure.kind() == FailureKind::connect_timeout || failure.kind() == FailureKind::read_timeout) {
    fields.connection = failure.kind() == FailureKind::connect_timeout;
    return VLError(host + " did not respond in time.", fields);
  }
  fields.connection = failure.kind() == FailureKind::connection;
  return VLError("Could not reach " + host + ": " + failure.what(), fields);
}

Value VelloraClient::request_text(const std::string& method, const std::string& path,
                                 const std::string* body, bool auth, double timeout) {
  Answer a;
  try {
    a = exchange(method, base_url_ + path, body, auth, timeout, safe_to_repeat(method, path));
  } catch (const vl_platform::http::HttpFailure& f) {
    throw no_answer(f, base_url_);
  }

  Value data = Value::object();
  if (!a.body.empty()) {
    Value parsed = parse_answer(a.body);
    if (parsed.is_object()) data = std::move(parsed);
  }
  if (a.status < 400 || a.status > 599) return data;

  const Value* err = member(data, "error");
  const Value* message = err && err->is_object() ? member(*err, "message") : err;
  VLError::Fields fields;
  fields.status = a.status;
  fields.other_origin = from_other_origin(a);
  if (err && err->is_object()) {
    fields.refunded = is_set(*err, "refunded");
    fields.credits_refunded = whole_number(member(*err, "creditsRefunded"));
  }
  std::string text = is_set(message) ? text_form(*message)
                                     : "Request failed (" + std::to_string(a.status) + ").";
  throw VLError(text, fields);
}

Value VelloraClient::_request(const std::string& method, const std::string& path, const Value* json,
                             bool auth, double timeout) {
  std::string body;
  if (json) {
    try {
      body = json->dump(-1, ' ', /*ensure_ascii=*/true);
    } catch (const Value::exception& e) {
      // A body that cannot be written as JSON (a text that is not UTF-8): the third kind of
      // transport failure, before anything is sent.
      VLError::Fields fields;
      fields.cause = std::current_exception();
      throw VLError("Could not reach " + base_url_ + ": " + e.what(), fields);
    }
  }
  return request_text(method, path, json ? &body : nullptr, auth, timeout);
}

Value VelloraClient::_post(const std::string& path, const Value& body, PostOptions options) {
  return _request("POST", path, &body, options.auth, options.timeout);
}

Value VelloraClient::_get(const std::string& path, GetOptions options) {
  return _request("GET", path, nullptr, options.auth, options.timeout);
}

}  // namespace vl_client
