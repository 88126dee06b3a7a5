// The interface between the http seam's shared redirect logic and a backend that makes one
// exchange: the platform's own (http_posix.cpp, http_win32.cpp), or another one given to
// Session's constructor, such as the tests' in-process fake (platform/fake_http_backend.h).
// A backend other than the platform's keeps the contract below as far as it models a
// connection; the helpers after the class are for backends to report failures as the
// platform's do.
#pragma once

#include "platform/http.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace vl_platform::http {

// One HTTP exchange without redirects, on the backend's kept-open connections and cookie jar.
class Session::Backend {
 public:
  struct Answer {
    int status = 0;
    std::string body;
    std::string content_type;
    std::string location;  // the Location header as received, or empty
  };

  virtual ~Backend() = default;

  // Sends `method` to `url` with exactly `headers` (already filtered for the origin) and the
  // body, if any; fails with HttpFailure. `repeatable` and the session's reuse_idle_limit
  // decide, as Request::repeatable says, whether the request may be sent a second time and
  // whether it may go out on a kept-open connection. No state of one exchange but its
  // connection, kept open, and the cookies it received reaches the next. An answer whose body would pass
  // `max_body_bytes` fails as FailureKind::other; one whose body was cut short fails as
  // FailureKind::connection.
  virtual Answer exchange(const std::string& method, const std::string& url,
                          const std::vector<Header>& headers, const std::string* body,
                          bool repeatable, std::chrono::milliseconds timeout,
                          std::size_t max_body_bytes) = 0;

  virtual void close_idle_connections() = 0;
};

// The platform's backend.
std::unique_ptr<Session::Backend> make_backend(const SessionOptions& options);

// The failure for an answer body that passes the session's limit.
HttpFailure body_too_large(std::size_t max_body_bytes);

// The failure for an answer body that did not arrive whole.
HttpFailure body_cut_short();

// "scheme://host:port" of a URL that parse_url accepts: the key of a server's connections.
std::string origin_of(const UrlParts& parts);

}  // namespace vl_platform::http
