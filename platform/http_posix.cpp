// The http seam on libcurl (OpenSSL).
//
// Every exchange has an easy handle of its own, so that no exchange inherits the transfer
// state of another: libcurl keeps some on the handle across transfers, such as its count of
// requests resent on connections that died, which ends a later transfer once it reaches five.
// What the session keeps lives beside the handles: a share handle holds the cookie jar, the
// DNS cache and the TLS sessions, and a multi handle of the backend's own keeps the open
// connections, so that closing them is replacing the multi handle. The multi interface also
// lets the backend watch each wait for data itself: libcurl has a connect time-out but no
// per-read one (its low-speed limit acts on averages over whole seconds), so the transfer loop
// notes every sign of progress and gives up once the connection has been quiet for the
// time-out.
//
// When a kept-open connection dies without a word, libcurl sends the request again on a new
// one. That is right for a request that the server may receive twice, but any other (a font job
// started and charged) may already have been carried out, so it is sent at most once here: the
// second send is refused and the exchange fails as a broken connection, for the caller to
// decide (the generation submit, for one, repeats itself under the same request id). Such a
// request must therefore not go out on a connection that its server has closed or is about to
// close. Before every exchange the kept-open connections to its server that the server has
// closed are shut (platform/http_sockets_posix.h), so that libcurl drops them; and a request
// that may not go twice is sent on a new connection when the kept-open one to its server has
// been idle for longer than the session's bound, since a server may close an idle connection
// just as the request leaves, and such a request is lost without a word.

#include "platform/http.h"
#include "platform/http_backend.h"
#include "platform/http_sockets_posix.h"
#include "text/ascii.h"

#include <curl/curl.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace vl_platform::http {
namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string read_file(const std::filesystem::path& p, bool& ok) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  ok = static_cast<bool>(in) || in.eof();
  return s.str();
}

FailureKind kind_of(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
    case CURLE_INTERFACE_FAILED:
    case CURLE_PROXY:
      return FailureKind::connection;
    default:
      return FailureKind::other;
  }
}

// What one transfer learns through libcurl's callbacks.
struct Transfer {
  std::string body;
  std::string content_type;
  std::string location;
  std::size_t max_body = 0;
  bool too_large = false;
  bool out_of_memory = false;   // a callback could not allocate: the transfer was stopped
  bool connected = false;       // the connection is set up (or reused) and the request goes out
  int max_sends = 1;            // how often the request may be sent: 2 when it is repeatable
  int sends = 0;                // how often libcurl began to send it
  bool resend_refused = false;
  Clock::time_point activity;   // the last sign of progress
  curl_off_t last_up = -1;
  curl_off_t last_down = -1;
};

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->activity = Clock::now();
  if (t->body.size() + len > t->max_body) {
    t->too_large = true;
    return 0;
  }
  // Nothing may be thrown through libcurl: a failed allocation stops this transfer alone.
  try {
    t->body.append(data, len);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
  return len;
}

// A field's value from the rest of its header line: without the optional white space before
// it, and without the white space and the line ending after it, in whatever order they come.
std::string field_value(std::string_view rest) {
  std::string_view value = vl_text::trim_leading(rest, vl_text::HTTP_WHITE_SPACE);
  return std::string(vl_text::trim_trailing(value, " \t\r\n"));
}

size_t read_header(Transfer* t, char* data, size_t len) {
  std::string line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new answer begins (after an interim one, or a proxy's): forget the previous headers.
    t->content_type.clear();
    t->location.clear();
    return len;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string::npos) return len;
  const std::string name = vl_text::ascii_lower(std::string_view(line).substr(0, colon));
  if (name == "content-type") t->content_type = field_value(std::string_view(line).substr(colon + 1));
  if (name == "location") t->location = field_value(std::string_view(line).substr(colon + 1));
  return len;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  t->activity = Clock::now();
  // Nothing may be thrown through libcurl: a failed allocation stops this transfer alone.
  try {
    return read_header(t, data, len);
  } catch (const std::bad_alloc&) {
    t->out_of_memory = true;
    return 0;
  }
}

int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->sends > t->max_sends) {
    t->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  t->connected = true;
  t->activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (up != t->last_up || down != t->last_down) {
    t->last_up = up;
    t->last_down = down;
    t->activity = Clock::now();
  }
  return 0;
}

struct EasyCleanup {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
using Easy = std::unique_ptr<CURL, EasyCleanup>;

class CurlBackend final : public Session::Backend {
 public:
  explicit CurlBackend(const SessionOptions& options) : options_(options) {
    global_init();
    share_ = curl_share_init();
    multi_ = curl_multi_init();
    if (share_) {
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~CurlBackend() override {
    // The connections go first: closing them calls back into sockets_.
    if (multi_) curl_multi_cleanup(multi_);
    if (share_) curl_share_cleanup(share_);
  }

  Answer exchange(const std::string& method, const std::string& url,
                  const std::vector<Header>& headers, const std::string* body, bool repeatable,
                  std::chrono::milliseconds timeout, std::size_t max_body_bytes) override {
    Easy easy(share_ && multi_ ? curl_easy_init() : nullptr);
    if (!easy) throw HttpFailure(FailureKind::other, "The HTTP client could not start.");
    CURL* e = easy.get();
    prepare_ca(e);

    UrlParts parts;
    std::string origin = parse_url(url, parts) ? origin_of(parts) : url;
    auto used = last_used_.find(origin);
    bool fresh = !repeatable && used != last_used_.end() &&
                 Clock::now() - used->second > options_.reuse_idle_limit;

    Transfer t;
    t.max_body = max_body_bytes;
    t.max_sends = repeatable ? 2 : 1;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_slist* list = nullptr;
    for (const Header& h : headers) list = curl_slist_append(list, (h.name + ": " + h.value).c_str());
    // No "Expect: 100-continue" pause before a large upload.
    list = curl_slist_append(list, "Expect:");

    curl_easy_setopt(e, CURLOPT_SHARE, share_);
    // An empty cookie file switches the cookie engine on without reading any file.
    curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
    sockets_.watch(e, origin);
    sockets_.shut_closed(origin);
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, fresh ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, timeout.count())));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, 0L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    if (!ca_blob_.empty()) {
      curl_blob blob{ca_blob_.data(), ca_blob_.size(), CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body ? body->data() : "");
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body ? body->size() : 0));
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    t.activity = Clock::now();
    CURLcode code = CURLE_OK;
    bool stalled = false;
    curl_multi_add_handle(multi_, e);
    for (;;) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      bool done = false;
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
          done = true;
          code = msg->data.result;
        }
      }
      if (done) break;
      if (mc != CURLM_OK) {
        code = CURLE_RECV_ERROR;
        break;
      }
      // While the connection is being set up, libcurl's own connect time-out rules and its
      // timers bound the wait; afterwards the wait ends no later than the quiet limit.
      int wait = 1000;
      if (t.connected) {
        auto now = Clock::now();
        if (now - t.activity > timeout) {
          stalled = true;
          break;
        }
        auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.activity + timeout - now).count() + 1;
        wait = static_cast<int>(std::clamp<long long>(left_ms, 1, 1000));
      }
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Removing a transfer that did not finish closes its connection.
    curl_multi_remove_handle(multi_, e);
    std::string what = code == CURLE_OK ? std::string()
                       : errbuf[0]       ? std::string(errbuf)
                                         : std::string(curl_easy_strerror(code));
    easy.reset();
    curl_slist_free_all(list);

    // A connection that failed is closed; one that answered waits for the next exchange.
    if (stalled || code != CURLE_OK) {
      last_used_.erase(origin);
    } else {
      last_used_[origin] = Clock::now();
    }
    if (stalled) {
      throw HttpFailure(FailureKind::read_timeout,
                        "No data arrived for " + std::to_string(timeout.count()) + " ms.");
    }
    if (code != CURLE_OK) {
      if (t.too_large) throw body_too_large(max_body_bytes);
      if (t.out_of_memory) throw std::bad_alloc();
      if (t.resend_refused) {
        throw HttpFailure(FailureKind::connection, "The connection closed before the answer arrived.");
      }
      if (code == CURLE_OPERATION_TIMEDOUT) {
        throw HttpFailure(t.connected ? FailureKind::read_timeout : FailureKind::connect_timeout, what);
      }
      throw HttpFailure(kind_of(code), what);
    }
    return Answer{static_cast<int>(status), std::move(t.body), std::move(t.content_type),
                  std::move(t.location)};
  }

  void close_idle_connections() override {
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = curl_multi_init();
    last_used_.clear();
  }

 private:
  // The trusted authorities: the system's bundle plus the extra file, read once.
  void prepare_ca(CURL* e) {
    if (ca_ready_ || options_.extra_ca_file.empty()) return;
    char* system_path = nullptr;
    curl_easy_getinfo(e, CURLINFO_CAINFO, &system_path);
    bool ok = true;
    std::string blob;
    if (system_path && *system_path) {
      bool sys_ok = true;
      blob = read_file(system_path, sys_ok);
      if (!blob.empty() && blob.back() != '\n') blob += '\n';
    }
    std::string extra = read_file(options_.extra_ca_file, ok);
    if (!ok || extra.empty()) {
      throw HttpFailure(FailureKind::other, "The certificate file " + options_.extra_ca_file.string() +
                                                " could not be read.");
    }
    ca_blob_ = blob + extra;
    ca_ready_ = true;
  }

  SessionOptions options_;
  // Declared before the handles: the connections of multi_ call back into it until they close.
  ConnectionSockets sockets_;
  CURLSH* share_ = nullptr;
  CURLM* multi_ = nullptr;
  std::string ca_blob_;
  bool ca_ready_ = false;
  // When the last exchange with each origin ended with its connection kept open.
  std::map<std::string, Clock::time_point> last_used_;
};

}  // namespace

std::unique_ptr<Session::Backend> make_backend(const SessionOptions& options) {
  return std::make_unique<CurlBackend>(options);
}

}  // namespace vl_platform::http
