#include "platform/fake_http_backend.h"

#include "text/ascii.h"

namespace vl_test {
namespace {

using vl_platform::http::FailureKind;
using vl_platform::http::HttpFailure;
using vl_platform::http::Session;

std::string path_of(const std::string& url) {
  vl_platform::http::UrlParts parts;
  if (!vl_platform::http::parse_url(url, parts)) return url;
  return parts.target.substr(0, parts.target.find('?'));
}

bool matches(const std::string& want_method, const std::string& want_path, const std::string& method,
             const std::string& url) {
  if (want_method != "*" && want_method != method) return false;
  bool whole = want_path.rfind("http://", 0) == 0 || want_path.rfind("https://", 0) == 0;
  const std::string subject = whole ? url : path_of(url);
  if (!want_path.empty() && want_path.back() == '*') {
    return subject.compare(0, want_path.size() - 1, want_path, 0, want_path.size() - 1) == 0;
  }
  return subject == want_path;
}

// The sentence a real client gives for a failure of `kind`, for a reply scripted without one.
std::string default_description(FailureKind kind, std::chrono::milliseconds timeout) {
  switch (kind) {
    case FailureKind::connect_timeout:
      return "Connection timed out after " + std::to_string(timeout.count()) + " milliseconds.";
    case FailureKind::read_timeout:
      return "No data came for " + std::to_string(timeout.count()) + " milliseconds.";
    case FailureKind::connection:
      return "The server closed the connection without answering.";
    case FailureKind::other:
      break;
  }
  return "The answer could not be read.";
}

// A session's backend that hands every call to the FakeHttpBackend that made it.
class Forwarding : public Session::Backend {
 public:
  explicit Forwarding(FakeHttpBackend& fake) : fake_(fake) {}
  Answer exchange(const std::string& method, const std::string& url,
                  const std::vector<vl_platform::http::Header>& headers, const std::string* body,
                  bool repeatable, std::chrono::milliseconds timeout, std::size_t max_body_bytes) override {
    return fake_.exchange(method, url, headers, body, repeatable, timeout, max_body_bytes);
  }
  void close_idle_connections() override { fake_.close_idle_connections(); }

 private:
  FakeHttpBackend& fake_;
};

}  // namespace

void FakeGate::open() {
  vl_platform::MutexLock hold(lock_);
  open_ = true;
  opened_cv_.notify_all();
}

bool FakeGate::pass() {
  vl_platform::MutexLock hold(lock_);
  return hold.wait_until(opened_cv_, std::chrono::steady_clock::now() + deadline_,
                         [this]() VL_REQUIRES(lock_) { return open_; });
}

FakeReply FakeReply::answer(int status, std::string body, std::string content_type) {
  FakeReply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

FakeReply FakeReply::redirect(int status, std::string location) {
  FakeReply r = answer(status, "", "text/html");
  r.location = std::move(location);
  return r;
}

FakeReply FakeReply::fail(FailureKind kind, std::string description) {
  FakeReply r;
  r.kind = Kind::failure;
  r.failure = kind;
  r.description = std::move(description);
  return r;
}

FakeReply FakeReply::cut_short() {
  HttpFailure f = vl_platform::http::body_cut_short();
  return fail(f.kind(), f.what());
}

FakeReply FakeReply::after(std::shared_ptr<FakeGate> g) const {
  FakeReply r = *this;
  r.gate = std::move(g);
  return r;
}

std::string FakeRequest::path() const { return path_of(url); }

std::optional<std::string> FakeRequest::header(const std::string& name) const {
  for (const auto& h : headers) {
    if (vl_text::ascii_lower(h.name) == vl_text::ascii_lower(name)) return h.value;
  }
  return std::nullopt;
}

void FakeHttpBackend::reply(const std::string& method, const std::string& path, FakeReply reply, int times) {
  if (times > 0) add(method, path, std::move(reply), times);
}

void FakeHttpBackend::always(const std::string& method, const std::string& path, FakeReply reply) {
  add(method, path, std::move(reply), -1);
}

void FakeHttpBackend::add(const std::string& method, const std::string& path, FakeReply reply, int times) {
  vl_platform::MutexLock hold(lock_);
  for (Route& r : routes_) {
    if (r.method == method && r.path == path) {
      r.replies.push_back({std::move(reply), times});
      return;
    }
  }
  routes_.push_back(Route{method, path, {}});
  routes_.back().replies.push_back({std::move(reply), times});
}

FakeHttpBackend::Factory FakeHttpBackend::factory() {
  return [this](const vl_platform::http::SessionOptions&) { return backend(); };
}

std::unique_ptr<Session::Backend> FakeHttpBackend::backend() { return std::make_unique<Forwarding>(*this); }

std::optional<FakeReply> FakeHttpBackend::take(const std::string& method, const std::string& url) {
  for (Route& r : routes_) {
    if (r.replies.empty() || !matches(r.method, r.path, method, url)) continue;
    Queued& q = r.replies.front();
    FakeReply reply = q.reply;
    if (q.left > 0 && --q.left == 0) r.replies.pop_front();
    return reply;
  }
  return std::nullopt;
}

Session::Backend::Answer FakeHttpBackend::exchange(const std::string& method, const std::string& url,
                                                   const std::vector<vl_platform::http::Header>& headers,
                                                   const std::string* body, bool repeatable,
                                                   std::chrono::milliseconds timeout,
                                                   std::size_t max_body_bytes) {
  std::optional<FakeReply> reply;
  {
    vl_platform::MutexLock hold(lock_);
    FakeRequest r;
    r.method = method;
    r.url = url;
    r.headers = headers;
    if (body) r.body = *body;
    r.repeatable = repeatable;
    r.timeout = timeout;
    r.max_body_bytes = max_body_bytes;
    r.idle_closes_before = idle_closes_;
    received_.push_back(std::move(r));
    reply = take(method, url);
    arrived_cv_.notify_all();
  }
  if (!reply) {
    throw HttpFailure(FailureKind::other, "The fake backend has no reply for " + method + " " + url + ".");
  }
  if (reply->gate && !reply->gate->pass()) {
    throw HttpFailure(FailureKind::read_timeout, "The fake backend's stall was never ended.");
  }
  if (reply->kind == FakeReply::Kind::failure) {
    throw HttpFailure(reply->failure, reply->description.empty() ? default_description(reply->failure, timeout)
                                                                 : reply->description);
  }
  if (reply->body.size() > max_body_bytes) throw vl_platform::http::body_too_large(max_body_bytes);
  return Session::Backend::Answer{reply->status, std::move(reply->body), std::move(reply->content_type),
                                  std::move(reply->location)};
}

void FakeHttpBackend::close_idle_connections() {
  vl_platform::MutexLock hold(lock_);
  ++idle_closes_;
}

std::vector<FakeRequest> FakeHttpBackend::requests() const {
  vl_platform::MutexLock hold(lock_);
  return received_;
}

std::vector<FakeRequest> FakeHttpBackend::requests_to(const std::string& method, const std::string& path) const {
  vl_platform::MutexLock hold(lock_);
  std::vector<FakeRequest> out;
  for (const FakeRequest& r : received_) {
    if (matches(method, path, r.method, r.url)) out.push_back(r);
  }
  return out;
}

int FakeHttpBackend::idle_closes() const {
  vl_platform::MutexLock hold(lock_);
  return idle_closes_;
}

bool FakeHttpBackend::wait_for_requests(std::size_t n, std::chrono::milliseconds within) const {
  vl_platform::MutexLock hold(lock_);
  return hold.wait_until(arrived_cv_, std::chrono::steady_clock::now() + within,
                         [this, n]() VL_REQUIRES(lock_) { return received_.size() >= n; });
}

}  // namespace vl_test
