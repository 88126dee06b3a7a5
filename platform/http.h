// The http seam: one HTTPS client session with keep-alive connections, a cookie jar, redirects,
// certificate verification and per-exchange time-outs.
//
// A request that the server may already have carried out is never sent a second time by the
// session: only a request marked repeatable (and every GET) is sent again, once, when a
// kept-open connection turns out to be dead before any byte of the answer arrived. So that the
// others do not meet such a connection, they do not go out on one that its server has already
// closed, nor on one that has been idle for longer than a short bound, below the time for which
// servers keep idle connections open (libcurl; the WinHTTP backend cannot pass over a pooled
// connection and relies on WinHTTP's own check of it). Each exchange starts afresh: nothing of
// an earlier one (a count of resent requests, a failure) carries over to it, only the kept-open
// connections and the cookies.
//
// A Session is not thread-safe: its owner serialises the exchanges (the service client holds its
// session lock around each one). Every failure of an exchange is reported as an HttpFailure of
// one of four kinds; an answer with any HTTP status, error statuses included, is a Response.
//
// Backends: libcurl (OpenSSL) on Linux, WinHTTP on Windows. A session can also be made over
// another backend (platform/http_backend.h): the tests' in-process fake answers, fails and
// stalls each exchange as it is scripted to, beneath the same redirect and origin rules.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vl_platform::http {

enum class FailureKind {
  // The connection (TCP and TLS) was not set up within the time-out.
  connect_timeout,
  // The connection was set up, then a wait for data (of the answer, or for the peer to take
  // more of the request) lasted longer than the time-out.
  read_timeout,
  // No complete answer came because the connection could not be made or broke: the host name
  // did not resolve, the connection was refused, reset or closed before the whole answer, the
  // TLS handshake or the certificate check failed, a proxy failed.
  connection,
  // Any other failure: an unusable URL, too many redirects, a malformed answer, an answer
  // larger than the session accepts.
  other,
};

// The failure of one exchange. `what()` is the HTTP client's own description, in English, for
// the "Could not reach" texts of the service client; it never holds a header value.
class HttpFailure : public std::runtime_error {
 public:
  HttpFailure(FailureKind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  FailureKind kind() const { return kind_; }

 private:
  FailureKind kind_;
};

struct Header {
  std::string name;
  std::string value;
  // A header that carries a secret of the original server (the session token): it is sent on
  // redirects to the same origin (scheme, host and port) only, never to another one.
  bool same_origin_only = false;
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;             // absolute http or https URL
  std::vector<Header> headers; // sent in this order
  // The body of a POST, or null for none. It is not copied: it must stay alive and unchanged
  // for the whole exchange. Redirects that turn the request into a GET drop it.
  const std::string* body = nullptr;
  // Bounds the setting-up of each connection and, separately, each wait for data; it is no
  // limit on the whole exchange.
  std::chrono::milliseconds timeout{60000};
  // The server may receive this request twice without harm (a second sign-in, a second
  // acknowledgement); a GET always may. Such a request is sent once more, on another
  // connection, when its kept-open connection closes before any byte of the answer. Any other
  // request is sent at most once: it goes out on a new connection when the kept-open one has
  // been closed by its server or has been idle for longer than SessionOptions::reuse_idle_limit,
  // and when its connection breaks the exchange fails as FailureKind::connection.
  bool repeatable = false;
};

struct Response {
  int status = 0;            // the final answer's HTTP status, after redirects
  std::string body;          // its body, exactly as received (content encodings undone)
  std::string content_type;  // its Content-Type header, or empty
  // The URL that gave the final answer: the request's own, or where its redirects led. Its
  // origin tells whose answer this is.
  std::string url;
};

struct SessionOptions {
  // A PEM file of extra certificate authorities trusted beside the system's store; the tests
  // point it at the stand-in service's CA. Empty for none. Honoured by the libcurl backend; the
  // WinHTTP backend trusts exactly the Windows certificate store and ignores it.
  std::filesystem::path extra_ca_file;
  // Answers with a longer body fail as FailureKind::other, so that a runaway answer cannot
  // exhaust the memory of the process.
  std::size_t max_body_bytes = std::size_t{1} << 30;
  // Redirects followed per exchange; one more fails as FailureKind::other.
  int max_redirects = 10;
  // The longest a kept-open connection may have been idle and still carry a request that is
  // not repeatable. Servers keep idle connections for 5 s or more as a rule; a connection idle
  // for less than this bound is not one that its server is about to close. Honoured by the
  // libcurl backend; the WinHTTP backend cannot apply it (see http_win32.cpp).
  std::chrono::milliseconds reuse_idle_limit{1000};
};

class Session {
 public:
  // The backend's one-exchange interface, without redirects (platform/http_backend.h).
  class Backend;

  // A session over the platform's backend.
  explicit Session(SessionOptions options = {});
  // A session over `backend`, which must not be null; everything above the backend's one
  // exchange (the checks of the URL and the headers, redirects and their rules, the limit on
  // redirects) is the same as over the platform's.
  Session(SessionOptions options, std::unique_ptr<Backend> backend);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Makes one exchange, following redirects: 301, 302 and 303 turn a POST into a GET without a
  // body, 307 and 308 repeat the request as it was. A redirect from https to http is not
  // followed, nor one that would carry the request's body to another origin (a request whose
  // body holds a password goes nowhere but where it was sent); either fails as
  // FailureKind::other with a sentence that names the origin it pointed to. Cookies that
  // answers set are kept and sent back on later exchanges of this session. A header whose
  // value holds a line break (or whose name is not a plain token) is refused before anything
  // is sent. An answer whose body was cut short (fewer bytes than its Content-Length, a
  // chunked body without its last chunk, a compressed body that ends early) fails as
  // FailureKind::connection. Throws HttpFailure.
  Response send(const Request& request);

  // Closes the connections that the session keeps open for reuse, so that the next exchange
  // opens a new one. Cookies are kept.
  void close_idle_connections();

 private:
  SessionOptions options_;
  std::unique_ptr<Backend> backend_;
};

// Parts of an absolute URL, as the redirect rules need them.
struct UrlParts {
  std::string scheme;  // lower case: "http" or "https"
  std::string host;    // lower case, without brackets for IPv6
  int port = 0;        // the explicit port, or the scheme's default
  std::string target;  // path and query, beginning with "/"
};

// Splits an absolute http or https URL; false when it is not one.
bool parse_url(const std::string& url, UrlParts& out);

// The absolute URL that `location` (a Location header) names when read against `base`.
std::string resolve_location(const std::string& base, const std::string& location);

// True when both URLs have the same scheme, host and port.
bool same_origin(const std::string& a, const std::string& b);

}  // namespace vl_platform::http
