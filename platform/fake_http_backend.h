// FakeHttpBackend: an in-process backend of the http seam for unit tests, as a fault-injecting
// file system is for storage code. Each exchange gets the reply the test scripted for its
// method and path (an answer, a failure of one of the four kinds, a connection that breaks, or
// a stall that lasts until the test ends it) and every request is recorded as it arrived.
//
// The fake replaces only the backend's one exchange: a Session over it (or a VelloraClient
// whose ClientSettings::http_backend is factory()) still checks URLs and headers, follows
// redirects and applies their origin rules itself, so those rules stay under test.
//
// What the fake does not model is what only a socket shows: keep-alive and idle connections,
// the resending of a repeatable request on a dead kept-open connection, TLS, cookies, real
// time-outs. The integration tests against the stand-in service cover those.
//
// Thread-safe: the code under test may call it from several threads while the test scripts and
// reads it from its own. A stall blocks only the exchange that meets it.
#pragma once

#include "platform/http.h"
#include "platform/http_backend.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "tests/support/deadline.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vl_test {

// A stall that the test ends. An exchange whose reply waits on the gate blocks until open() is
// called, then gives its reply; when the gate stays shut past its deadline the exchange fails
// as a read time-out instead, so that a test that never opens it fails rather than hangs.
class FakeGate {
 public:
  explicit FakeGate(std::chrono::milliseconds deadline = TEST_WAIT) : deadline_(deadline) {}
  FakeGate(const FakeGate&) = delete;
  FakeGate& operator=(const FakeGate&) = delete;

  // Lets every exchange that waits, or will wait, on this gate go on.
  void open() VL_EXCLUDES(lock_);
  // Waits until the gate opens or its deadline passes; answers whether it opened.
  bool pass() VL_EXCLUDES(lock_);

 private:
  const std::chrono::milliseconds deadline_;
  vl_platform::Mutex lock_;
  std::condition_variable_any opened_cv_;
  bool open_ VL_GUARDED_BY(lock_) = false;
};

// One scripted behaviour for one exchange.
struct FakeReply {
  enum class Kind { answer, failure };
  Kind kind = Kind::answer;
  // An answer: its status, body, Content-Type and Location as the server sent them.
  int status = 200;
  std::string body;
  std::string content_type;
  std::string location;
  // A failure: its kind and the HTTP client's description; an empty description takes a
  // sentence of the kind's own, as a real client would give it.
  vl_platform::http::FailureKind failure = vl_platform::http::FailureKind::other;
  std::string description;
  // When set, the exchange first waits on this gate (FakeGate).
  std::shared_ptr<FakeGate> gate;

  // An answer with `status` and `body`, as "application/json" unless told otherwise.
  static FakeReply answer(int status, std::string body = "", std::string content_type = "application/json");
  // A redirect answer: `status` (301, 302, 303, 307, 308) with a Location header.
  static FakeReply redirect(int status, std::string location);
  static FakeReply fail(vl_platform::http::FailureKind kind, std::string description = "");
  // The connection could not be set up within the request's time-out.
  static FakeReply connect_timeout() { return fail(vl_platform::http::FailureKind::connect_timeout); }
  // The connection was set up; the answer did not come within the request's time-out.
  static FakeReply read_timeout() { return fail(vl_platform::http::FailureKind::read_timeout); }
  // The connection closed before any byte of the answer.
  static FakeReply drop() { return fail(vl_platform::http::FailureKind::connection); }
  // The answer began, and its body was cut short (the platform backends' own sentence).
  static FakeReply cut_short();

  // This reply, given once `g` opens.
  FakeReply after(std::shared_ptr<FakeGate> g) const;
};

// One request as the backend received it, after the session's redirect rules.
struct FakeRequest {
  std::string method;
  std::string url;
  std::vector<vl_platform::http::Header> headers;  // in the order sent
  std::optional<std::string> body;                  // a copy of the body; none for none
  bool repeatable = false;
  std::chrono::milliseconds timeout{0};
  std::size_t max_body_bytes = 0;
  // How many times the session's idle connections had been closed before this request.
  int idle_closes_before = 0;

  // The URL's path, without its query.
  std::string path() const;
  // The value of the header `name` (letter case ignored), or none.
  std::optional<std::string> header(const std::string& name) const;
};

class FakeHttpBackend {
 public:
  using Factory = std::function<std::unique_ptr<vl_platform::http::Session::Backend>(
      const vl_platform::http::SessionOptions&)>;

  FakeHttpBackend() = default;
  FakeHttpBackend(const FakeHttpBackend&) = delete;
  FakeHttpBackend& operator=(const FakeHttpBackend&) = delete;

  // Queues `reply` for the next `times` requests of `method` to `path`, after the replies
  // already queued for them. `method` "*" matches every method. `path` is compared with the
  // URL's path (without its query), or with the whole URL when it begins with "http://" or
  // "https://"; a `path` ending in "*" matches everything that begins with the rest. Queues are
  // tried in the order they were first scripted; a request that none of them has a reply for
  // fails as FailureKind::other with a sentence that names it.
  void reply(const std::string& method, const std::string& path, FakeReply reply, int times = 1)
      VL_EXCLUDES(lock_);
  // Gives `reply` to every request of `method` to `path` once the replies queued before it are
  // used up.
  void always(const std::string& method, const std::string& path, FakeReply reply) VL_EXCLUDES(lock_);

  // A factory for ClientSettings::http_backend: each backend it makes serves its session from
  // this object, which must outlive them.
  Factory factory();
  // One such backend, for a Session of the test's own.
  std::unique_ptr<vl_platform::http::Session::Backend> backend();

  // Every request received so far, in order of arrival.
  std::vector<FakeRequest> requests() const VL_EXCLUDES(lock_);
  // Those of `method` to `path`, matched as reply() matches them.
  std::vector<FakeRequest> requests_to(const std::string& method, const std::string& path) const
      VL_EXCLUDES(lock_);
  // How many times a session asked to close its idle connections.
  int idle_closes() const VL_EXCLUDES(lock_);
  // Waits until at least `n` requests have arrived, for at most `within`; answers whether they
  // did.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds within = TEST_WAIT) const
      VL_EXCLUDES(lock_);

  // The backend's exchange (Session::Backend::exchange), for the backends factory() makes.
  vl_platform::http::Session::Backend::Answer exchange(const std::string& method, const std::string& url,
                                                       const std::vector<vl_platform::http::Header>& headers,
                                                       const std::string* body, bool repeatable,
                                                       std::chrono::milliseconds timeout,
                                                       std::size_t max_body_bytes) VL_EXCLUDES(lock_);
  void close_idle_connections() VL_EXCLUDES(lock_);

 private:
  struct Queued {
    FakeReply reply;
    int left = 1;  // uses left; negative for every request
  };
  struct Route {
    std::string method;
    std::string path;
    std::deque<Queued> replies;
  };

  void add(const std::string& method, const std::string& path, FakeReply reply, int times) VL_EXCLUDES(lock_);
  // The reply for the request, taken from the first route that matches and has one left.
  std::optional<FakeReply> take(const std::string& method, const std::string& url) VL_REQUIRES(lock_);

  mutable vl_platform::Mutex lock_;
  mutable std::condition_variable_any arrived_cv_;
  std::vector<Route> routes_ VL_GUARDED_BY(lock_);
  std::vector<FakeRequest> received_ VL_GUARDED_BY(lock_);
  int idle_closes_ VL_GUARDED_BY(lock_) = 0;
};

}  // namespace vl_test
