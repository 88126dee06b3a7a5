// The parts of the http seam that are the same on every platform: URL handling and redirects.

#include "platform/http.h"
#include "platform/http_backend.h"
#include "text/ascii.h"

#include <cctype>

namespace vl_platform::http {
namespace {

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Removes "." and ".." segments from an absolute path, as a browser does when it resolves a
// relative reference.
std::string remove_dot_segments(const std::string& path) {
  std::vector<std::string> out;
  std::size_t i = 1;  // path begins with "/"
  bool trailing = false;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string seg = path.substr(i, j - i);
    trailing = false;
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = true;
    } else if (seg == ".") {
      trailing = true;
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string r;
  for (const auto& s : out) r += "/" + s;
  if (trailing || r.empty()) r += "/";
  return r;
}

}  // namespace

HttpFailure body_cut_short() {
  return HttpFailure(FailureKind::connection, "The connection closed before the whole answer arrived.");
}

std::string origin_of(const UrlParts& parts) {
  std::string host = parts.host.find(':') != std::string::npos ? "[" + parts.host + "]" : parts.host;
  return parts.scheme + "://" + host + ":" + std::to_string(parts.port);
}

HttpFailure body_too_large(std::size_t max_body_bytes) {
  return HttpFailure(FailureKind::other, "The answer is larger than " +
                                             std::to_string(max_body_bytes >> 20) + " MiB.");
}

bool parse_url(const std::string& url, UrlParts& out) {
  std::size_t colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = vl_text::ascii_lower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::size_t start = colon + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string authority = url.substr(start, end - start);
  // Credentials in a URL are not supported by the seam; they would be sent in the clear.
  if (authority.find('@') != std::string::npos || authority.empty()) return false;
  std::string host;
  std::string port_text;
  if (authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return false;
    host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return false;
      port_text = authority.substr(close + 2);
    }
  } else {
    std::size_t c = authority.rfind(':');
    host = authority.substr(0, c);
    if (c != std::string::npos) port_text = authority.substr(c + 1);
  }
  if (host.empty()) return false;
  int port = scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    if (port_text.size() > 5) return false;
    port = 0;
    for (char ch : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
      port = port * 10 + (ch - '0');
    }
    if (port <= 0 || port > 65535) return false;
  }
  std::string target = url.substr(end);
  std::size_t hash = target.find('#');
  if (hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() != '/') target = "/" + target;
  out = UrlParts{scheme, vl_text::ascii_lower(host), port, target};
  return true;
}

std::string resolve_location(const std::string& base, const std::string& location) {
  UrlParts b;
  if (location.find("://") != std::string::npos) {
    UrlParts l;
    if (parse_url(location, l)) return location;
  }
  if (!parse_url(base, b)) return location;
  std::string origin = b.scheme + "://";
  std::size_t auth_start = base.find("://") + 3;
  std::size_t auth_end = base.find_first_of("/?#", auth_start);
  origin += base.substr(auth_start, (auth_end == std::string::npos ? base.size() : auth_end) - auth_start);
  if (location.rfind("//", 0) == 0) return b.scheme + ":" + location;
  if (!location.empty() && location.front() == '/') {
    std::size_t q = location.find('?');
    std::string path = q == std::string::npos ? location : location.substr(0, q);
    std::string query = q == std::string::npos ? "" : location.substr(q);
    return origin + remove_dot_segments(path) + query;
  }
  // A relative reference: against the folder of the base path.
  std::string base_path = b.target.substr(0, b.target.find('?'));
  std::string folder = base_path.substr(0, base_path.rfind('/') + 1);
  std::string joined = folder + location;
  std::size_t q = joined.find('?');
  std::string path = q == std::string::npos ? joined : joined.substr(0, q);
  std::string query = q == std::string::npos ? "" : joined.substr(q);
  return origin + remove_dot_segments(path) + query;
}

bool same_origin(const std::string& a, const std::string& b) {
  UrlParts x;
  UrlParts y;
  if (!parse_url(a, x) || !parse_url(b, y)) return false;
  return x.scheme == y.scheme && x.host == y.host && x.port == y.port;
}

Session::Session(SessionOptions options)
    : options_(std::move(options)), backend_(make_backend(options_)) {}

Session::Session(SessionOptions options, std::unique_ptr<Backend> backend)
    : options_(std::move(options)), backend_(std::move(backend)) {
  if (!backend_) throw std::invalid_argument("a session needs a backend");
}

Session::~Session() = default;

Response Session::send(const Request& request) {
  UrlParts first;
  if (!parse_url(request.url, first)) {
    throw HttpFailure(FailureKind::other, "The URL \"" + request.url + "\" is not usable.");
  }
  // A line break in a header would let a value (a token from elsewhere) add headers of its own.
  for (const Header& h : request.headers) {
    if (h.name.empty() || h.name.find_first_of(":\r\n", 0) != std::string::npos ||
        h.value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
      throw HttpFailure(FailureKind::other, "The header \"" + h.name.substr(0, h.name.find_first_of("\r\n")) +
                                                "\" holds a character that a header cannot carry.");
    }
  }
  std::string method = request.method;
  std::string url = request.url;
  const std::string* body = request.body;
  for (int hop = 0;; ++hop) {
    std::vector<Header> headers;
    bool same = same_origin(url, request.url);
    for (const Header& h : request.headers) {
      if (h.same_origin_only && !same) continue;
      headers.push_back(h);
    }
    Backend::Answer a = backend_->exchange(method, url, headers, body,
                                           request.repeatable || method == "GET", request.timeout,
                                           options_.max_body_bytes);
    if (!is_redirect(a.status) || a.location.empty()) {
      return Response{a.status, std::move(a.body), std::move(a.content_type), url};
    }
    if (hop >= options_.max_redirects) {
      throw HttpFailure(FailureKind::other, "Too many redirects (more than " +
                                                std::to_string(options_.max_redirects) + ").");
    }
    std::string next = resolve_location(url, a.location);
    UrlParts parts;
    if (!parse_url(next, parts)) {
      throw HttpFailure(FailureKind::other, "A redirect named an unusable URL.");
    }
    if (a.status == 303 || ((a.status == 301 || a.status == 302) && method == "POST")) {
      method = "GET";
      body = nullptr;
    }
    // A redirect is the server's word, and a hostile or broken one must not move what the
    // request carries somewhere else: nothing goes from an encrypted connection to a plain
    // one, and a body (a password, an image) goes to the origin it was meant for or nowhere.
    UrlParts here;
    parse_url(url, here);
    if (here.scheme == "https" && parts.scheme == "http") {
      throw HttpFailure(FailureKind::other, "The server sent the request on to " + origin_of(parts) +
                                                ", which is not encrypted, so it was not followed.");
    }
    if (method != "GET" && !same_origin(next, request.url)) {
      throw HttpFailure(FailureKind::other, "The server sent the request on to " + origin_of(parts) +
                                                ", another server, so its content was not sent there.");
    }
    url = next;
  }
}

void Session::close_idle_connections() { backend_->close_idle_connections(); }

}  // namespace vl_platform::http
