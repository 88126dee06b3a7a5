// The http seam on WinHTTP.
//
// One WinHTTP session handle per Session keeps the connections and the cookies; redirects are
// switched off so that the seam's shared logic follows them. The session works in WinHTTP's
// asynchronous mode, each exchange waiting for its own completions: only there does WinHTTP
// report each receive from the connection, and with it a connection that the server closed in
// the middle of a body. WinHTTP's own time-outs are per operation (each wait for data), which is
// what the seam asks for; whether a time-out came before or after the connection was set up is
// told by the "sending request" notification, which WinHTTP gives once the TCP connection and
// the TLS handshake are done.
//
// Kept-open connections. WinHTTP checks a pooled connection before it hands it out again and
// opens a new one when the server has closed it; it never sends a request a second time by
// itself. A request that the server may receive twice is sent once more, on a new request
// handle, when it failed before any answer on a connection that WinHTTP had reused (no
// "connecting" notification came). WinHTTP offers no way to pass over one pooled connection,
// or to close them while keeping the session's cookies (wine's pool even serves every session
// of the process), so the session's bound on the idle time of a reused connection is not
// applied here: any other request relies on that check, and when its connection breaks all
// the same it fails as a broken connection and is not sent again.
//
// Bodies. Compressed answers are asked for and decoded here with zlib rather than by WinHTTP
// (wine's WinHTTP cannot decode them), so that a body can be checked as it came on the wire:
// fewer bytes than its Content-Length, a chunked body whose connection closed before the last
// chunk, or a compressed stream that ends before its end marker is a body cut short. WinHTTP
// under wine passes each of them as complete.
//
// Notes from running under wine 8: a read time-out comes back as WSAETIMEDOUT (10060) rather
// than ERROR_WINHTTP_TIMEOUT; a certificate that does not chain to a trusted root fails the
// handshake with ERROR_WINHTTP_SECURE_CHANNEL_ERROR (12157), and so does a handshake that the
// server leaves unanswered until the time-out (which is therefore told by the time it took); a
// connection that the server closes without an answer gives
// ERROR_WINHTTP_INVALID_SERVER_RESPONSE (12152). WinHTTP cannot tell such a closed connection
// from an answer it could not parse, so 12152 counts as a broken connection: the answer did not
// arrive intact either way. Wine's check of a pooled TLS connection reads a record that waits on
// it, so a connection whose server sent its close alert and closed is found closed and never
// carries a request. Closing the session's pooled connections marks the next exchange to
// go without keep-alive: WinHTTP then closes the connection it used, and a connection that
// failed is never handed out again.

#include "platform/http.h"
#include "platform/http_backend.h"
#include "platform/mutex.h"
#include "platform/win32_text.h"
#include "text/ascii.h"

#include <windows.h>
#include <winhttp.h>

#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace vl_platform::http {
namespace {

using win32::narrow;
using win32::widen;

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

// SEC_E_INCOMPLETE_MESSAGE, which wine's WinHTTP passes on when the server closes the
// connection in the middle of a TLS record.
constexpr DWORD kSecureRecordCut = 0x80090318;

// A short English description of a WinHTTP or socket error.
std::string describe(DWORD code) {
  const char* text = nullptr;
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: text = "The operation timed out"; break;
    case 10060: text = "The connection timed out"; break;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: text = "The server name could not be resolved"; break;
    case ERROR_WINHTTP_CANNOT_CONNECT: text = "Could not connect to the server"; break;
    case ERROR_WINHTTP_CONNECTION_ERROR: text = "The connection was reset or closed"; break;
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: text = "The secure connection could not be set up"; break;
    case ERROR_WINHTTP_SECURE_FAILURE: text = "The server's certificate is not valid"; break;
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: text = "The server's certificate is for another name"; break;
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: text = "The server's certificate has expired or is not yet valid"; break;
    case ERROR_WINHTTP_SECURE_INVALID_CA: text = "The server's certificate is not from a trusted authority"; break;
    case ERROR_WINHTTP_SECURE_INVALID_CERT: text = "The server's certificate is invalid"; break;
    case ERROR_WINHTTP_SECURE_CERT_REVOKED: text = "The server's certificate was revoked"; break;
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: text = "The server's certificate could not be checked for revocation"; break;
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE: text = "The server's certificate is not meant for a server"; break;
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED: text = "The server asked for a client certificate"; break;
    case ERROR_WINHTTP_INVALID_URL: text = "The URL is not usable"; break;
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: text = "The URL's scheme is not supported"; break;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: text = "The server's answer could not be read"; break;
    case ERROR_WINHTTP_REDIRECT_FAILED: text = "A redirect failed"; break;
    case ERROR_WINHTTP_AUTODETECTION_FAILED: text = "The proxy could not be detected"; break;
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT: text = "The proxy script failed"; break;
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT: text = "The proxy script could not be downloaded"; break;
    case 10053: text = "The connection was aborted"; break;
    case 10054: text = "The connection was reset by the server"; break;
    case 10061: text = "The connection was refused"; break;
    case 10051: text = "The network is unreachable"; break;
    case 10065: text = "The host is unreachable"; break;
    case kSecureRecordCut: text = "The connection closed in the middle of a secure record"; break;
    default: break;
  }
  std::string s = text ? text : "The HTTP client failed";
  return s + " (WinHTTP error " + std::to_string(code) + ")";
}

FailureKind kind_of(DWORD code, bool connected) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT:
    case 10060:
      return connected ? FailureKind::read_timeout : FailureKind::connect_timeout;
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
    case ERROR_WINHTTP_CANNOT_CONNECT:
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
    case ERROR_WINHTTP_CLIENT_AUTH_CERT_NEEDED:
    case ERROR_WINHTTP_AUTODETECTION_FAILED:
    case ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT:
    case ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT:
    case 10053:
    case 10054:
    case 10061:
    case 10051:
    case 10065:
    case kSecureRecordCut:
      return FailureKind::connection;
    default:
      return FailureKind::other;
  }
}

// What the status callback learns of one request, shared with the thread that waits for it.
// It lives until WinHTTP reports the request handle closing, after which no callback comes.
struct Call {
  vl_platform::Mutex lock;
  std::condition_variable_any changed;
  bool done VL_GUARDED_BY(lock) = false;            // the pending asynchronous operation has completed
  DWORD error VL_GUARDED_BY(lock) = 0;              // and failed with this code
  DWORD read VL_GUARDED_BY(lock) = 0;               // the bytes that a completed read delivered
  bool connected VL_GUARDED_BY(lock) = false;       // the request began to go out on a connection
  bool new_connection VL_GUARDED_BY(lock) = false;  // WinHTTP opened a connection for it rather than reusing one
  bool server_closed VL_GUARDED_BY(lock) = false;   // a receive found the connection closed by the server
  bool closing VL_GUARDED_BY(lock) = false;         // the handle is closing: no callback follows
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length) {
  auto* call = reinterpret_cast<Call*>(context);
  if (!call) return;
  vl_platform::MutexLock hold(call->lock);
  switch (status) {
    case WINHTTP_CALLBACK_STATUS_CONNECTING_TO_SERVER:
      call->new_connection = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
      call->connected = true;
      break;
    case WINHTTP_CALLBACK_STATUS_RESPONSE_RECEIVED:
      if (info && length >= sizeof(DWORD) && *static_cast<const DWORD*>(info) == 0) call->server_closed = true;
      break;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
      call->done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
      call->read = length;
      call->done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
      call->error = info ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : ERROR_WINHTTP_INTERNAL_ERROR;
      if (!call->error) call->error = ERROR_WINHTTP_INTERNAL_ERROR;
      call->done = true;
      break;
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
      call->closing = true;
      break;
    default:
      return;
  }
  call->changed.notify_all();
}

constexpr DWORD kNotifications = WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_CONNECT_TO_SERVER |
                                 WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_RECEIVE_RESPONSE |
                                 WINHTTP_CALLBACK_FLAG_HANDLES;

// One request handle and its Call. Closing waits until WinHTTP has said its last word about it;
// should that word not come, the Call is left behind rather than freed under a callback.
class RequestHandle {
 public:
  RequestHandle(HINTERNET h, std::chrono::milliseconds wait_limit) : h_(h), call_(new Call), limit_(wait_limit) {
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(call_);
    WinHttpSetOption(h_, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    if (WinHttpSetStatusCallback(h_, on_status, kNotifications, 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
      failed_ = GetLastError();
    }
  }
  RequestHandle(const RequestHandle&) = delete;
  RequestHandle& operator=(const RequestHandle&) = delete;
  ~RequestHandle() {
    WinHttpCloseHandle(h_);
    if (wait_closing()) delete call_;
  }
  HINTERNET get() const { return h_; }
  DWORD_PTR context() const { return reinterpret_cast<DWORD_PTR>(call_); }
  DWORD setup_error() const { return failed_; }

  // Waits for the operation just started to complete; its error code, or 0. An operation that
  // WinHTTP's own time-outs should have ended long before is given up as timed out.
  DWORD await() {
    vl_platform::MutexLock hold(call_->lock);
    auto deadline = std::chrono::steady_clock::now() + limit_;
    if (!hold.wait_until(call_->changed, deadline, [&]() VL_REQUIRES(call_->lock) { return call_->done; })) {
      return ERROR_WINHTTP_TIMEOUT;
    }
    call_->done = false;
    DWORD e = call_->error;
    call_->error = 0;
    return e;
  }
  // What the callback has recorded so far.
  struct Seen {
    DWORD read = 0;
    bool connected = false;
    bool new_connection = false;
    bool server_closed = false;
  };
  Seen seen() {
    vl_platform::MutexLock hold(call_->lock);
    return Seen{call_->read, call_->connected, call_->new_connection, call_->server_closed};
  }

 private:
  // Waits until WinHTTP has said that the handle is closing; false when it has not said so in
  // 30 s.
  bool wait_closing() {
    vl_platform::MutexLock hold(call_->lock);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    return hold.wait_until(call_->changed, deadline, [&]() VL_REQUIRES(call_->lock) { return call_->closing; });
  }

  HINTERNET h_;
  Call* call_;
  std::chrono::milliseconds limit_;
  DWORD failed_ = 0;
};

std::wstring query_text(HINTERNET request, DWORD what) {
  DWORD size = 0;
  WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0) return {};
  std::wstring out(size / sizeof(wchar_t), L'\0');
  if (!WinHttpQueryHeaders(request, what, WINHTTP_HEADER_NAME_BY_INDEX, out.data(), &size,
                           WINHTTP_NO_HEADER_INDEX)) {
    return {};
  }
  out.resize(size / sizeof(wchar_t));
  return out;
}

// Undoes a gzip or deflate content encoding. A stream that ends before its own end marker
// was cut short; one that cannot be decoded is a malformed answer.
std::string inflate_body(const std::string& wire, bool raw_deflate, std::size_t max_body_bytes) {
  z_stream z{};
  if (inflateInit2(&z, raw_deflate ? -MAX_WBITS : MAX_WBITS + 32) != Z_OK) {
    throw HttpFailure(FailureKind::other, "The compressed answer could not be decoded.");
  }
  std::string out;
  char buffer[64 * 1024];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(wire.data()));
  z.avail_in = static_cast<uInt>(wire.size());
  int rc = Z_OK;
  for (;;) {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > max_body_bytes) {
      inflateEnd(&z);
      throw body_too_large(max_body_bytes);
    }
    if (rc == Z_STREAM_END) {
      // A gzip body may hold several members, one after another.
      if (z.avail_in == 0 || raw_deflate) break;
      if (inflateReset(&z) != Z_OK) break;
      continue;
    }
    if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the input ended inside the stream
    if (rc != Z_OK) break;
  }
  inflateEnd(&z);
  if (rc == Z_STREAM_END) return out;
  if (rc == Z_OK || rc == Z_BUF_ERROR) throw body_cut_short();
  throw HttpFailure(FailureKind::other, "The compressed answer could not be decoded.");
}

// A failed attempt, and whether its request may be sent again on another connection.
struct AttemptFailed {
  HttpFailure failure;
  bool resendable;
};

class WinHttpBackend final : public Session::Backend {
 public:
  explicit WinHttpBackend(const SessionOptions&) {
    session_ = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    if (!session_) {
      session_ = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    }
    if (session_) {
      DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
      if (!WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        WinHttpSetOption(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
      }
    }
  }

  ~WinHttpBackend() override {
    connects_.clear();
    if (session_) WinHttpCloseHandle(session_);
  }

  Answer exchange(const std::string& method, const std::string& url,
                  const std::vector<Header>& headers, const std::string* body, bool repeatable,
                  std::chrono::milliseconds timeout, std::size_t max_body_bytes) override {
    if (!session_) throw HttpFailure(FailureKind::other, describe(GetLastError()));
    UrlParts parts;
    if (!parse_url(url, parts)) throw HttpFailure(FailureKind::other, "The URL is not usable.");
    for (int attempt = 1;; ++attempt) {
      try {
        return attempt_exchange(method, parts, headers, body, timeout, max_body_bytes);
      } catch (const AttemptFailed& f) {
        if (!(f.resendable && repeatable && attempt == 1)) throw f.failure;
      }
    }
  }

  void close_idle_connections() override {
    connects_.clear();
    fresh_next_ = true;
  }

 private:
  Answer attempt_exchange(const std::string& method, const UrlParts& parts, const std::vector<Header>& headers,
                          const std::string* body, std::chrono::milliseconds timeout,
                          std::size_t max_body_bytes) {
    bool secure = parts.scheme == "https";
    HINTERNET connect = connection(parts.host, parts.port);
    if (!connect) throw AttemptFailed{HttpFailure(FailureKind::other, describe(GetLastError())), false};

    HINTERNET raw = WinHttpOpenRequest(connect, widen(method).c_str(), widen(parts.target).c_str(), nullptr,
                                       WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                       secure ? WINHTTP_FLAG_SECURE : 0);
    if (!raw) throw AttemptFailed{HttpFailure(FailureKind::other, describe(GetLastError())), false};
    int ms = static_cast<int>(timeout.count() < 1 ? 1 : timeout.count());
    RequestHandle request(raw, std::chrono::milliseconds(3LL * ms + 10000));
    if (request.setup_error()) {
      throw AttemptFailed{HttpFailure(FailureKind::other, describe(request.setup_error())), false};
    }

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.get(), WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    WinHttpSetTimeouts(request.get(), ms, ms, ms, ms);
    DWORD receive = static_cast<DWORD>(ms);
    WinHttpSetOption(request.get(), WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof receive);
    if (fresh_next_) {
      DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
      WinHttpSetOption(request.get(), WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
      fresh_next_ = false;
    }

    std::wstring lines;
    bool accept_encoding = false;
    for (const Header& h : headers) {
      lines += widen(h.name) + L": " + widen(h.value) + L"\r\n";
      accept_encoding = accept_encoding || vl_text::ascii_lower(h.name) == "accept-encoding";
    }
    // Compressed answers are decoded here rather than by WinHTTP, so that their completeness
    // can be checked on the wire (wine's WinHTTP does not decode them at all).
    if (!accept_encoding) lines += L"Accept-Encoding: gzip, deflate\r\n";
    if (!WinHttpAddRequestHeaders(request.get(), lines.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      throw AttemptFailed{HttpFailure(FailureKind::other, describe(GetLastError())), false};
    }

    DWORD length = body ? static_cast<DWORD>(body->size()) : 0;
    LPVOID data = body && !body->empty() ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
    auto started = std::chrono::steady_clock::now();
    DWORD code = 0;
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length,
                            request.context())) {
      code = GetLastError();
    } else {
      code = request.await();
    }
    if (!code) code = WinHttpReceiveResponse(request.get(), nullptr) ? request.await() : GetLastError();
    if (code) {
      RequestHandle::Seen seen = request.seen();
      if (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR && !seen.connected &&
          std::chrono::steady_clock::now() - started >= timeout * 9 / 10) {
        throw AttemptFailed{HttpFailure(FailureKind::connect_timeout, describe(ERROR_WINHTTP_TIMEOUT)), false};
      }
      FailureKind kind = kind_of(code, seen.connected);
      // No answer came on a connection that WinHTTP had kept open: the server may have closed
      // it while it lay idle, and a request that may be received twice goes out once more.
      bool resendable = kind == FailureKind::connection && seen.connected && !seen.new_connection;
      throw AttemptFailed{HttpFailure(kind, describe(code)), resendable};
    }

    Answer a;
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    a.status = static_cast<int>(status);
    a.content_type = narrow(query_text(request.get(), WINHTTP_QUERY_CONTENT_TYPE));
    a.location = narrow(query_text(request.get(), WINHTTP_QUERY_LOCATION));
    using vl_text::HTTP_WHITE_SPACE;
    const std::string encoding = vl_text::ascii_lower(
        vl_text::trim(narrow(query_text(request.get(), WINHTTP_QUERY_CONTENT_ENCODING)), HTTP_WHITE_SPACE));
    const std::string transfer =
        vl_text::ascii_lower(narrow(query_text(request.get(), WINHTTP_QUERY_TRANSFER_ENCODING)));
    const std::string declared(
        vl_text::trim(narrow(query_text(request.get(), WINHTTP_QUERY_CONTENT_LENGTH)), HTTP_WHITE_SPACE));
    bool decode = encoding == "gzip" || encoding == "x-gzip" || encoding == "deflate";

    std::string wire;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      DWORD got_code = WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), nullptr)
                           ? request.await()
                           : GetLastError();
      if (got_code) throw HttpFailure(kind_of(got_code, true), describe(got_code));
      DWORD got = request.seen().read;
      if (got == 0) break;
      if (wire.size() + got > max_body_bytes) throw body_too_large(max_body_bytes);
      wire.append(buffer.data(), got);
    }
    // A body cut short must not pass for a whole one. WinHTTP under wine ends a body whose
    // connection closed early as if it were complete, so the checks are made here: the length
    // that the answer declared, and for a chunked answer whether the server closed the
    // connection before the last chunk (the read that found it closed).
    bool chunked = transfer.find("chunked") != std::string::npos;
    if (!chunked && !declared.empty()) {
      unsigned long long want = 0;
      bool digits = true;
      for (char c : declared) {
        if (c < '0' || c > '9') {
          digits = false;
          break;
        }
        want = want * 10 + static_cast<unsigned long long>(c - '0');
      }
      if (digits && wire.size() < want) throw body_cut_short();
    }
    if (chunked && request.seen().server_closed) throw body_cut_short();
    if (decode && !wire.empty()) {
      try {
        a.body = inflate_body(wire, false, max_body_bytes);
      } catch (const HttpFailure& f) {
        // Some servers send "deflate" without the zlib wrapper that the name stands for.
        if (encoding != "deflate" || f.kind() != FailureKind::other) throw;
        a.body = inflate_body(wire, true, max_body_bytes);
      }
    } else {
      a.body = std::move(wire);
    }
    return a;
  }

  HINTERNET connection(const std::string& host, int port) {
    auto key = std::make_pair(host, port);
    auto it = connects_.find(key);
    if (it != connects_.end()) return it->second->h;
    HINTERNET c = WinHttpConnect(session_, widen(host).c_str(), static_cast<INTERNET_PORT>(port), 0);
    if (!c) return nullptr;
    auto& slot = connects_[key];
    slot = std::make_unique<Handle>(c);
    return c;
  }

  HINTERNET session_ = nullptr;
  std::map<std::pair<std::string, int>, std::unique_ptr<Handle>> connects_;
  bool fresh_next_ = false;
};

}  // namespace

std::unique_ptr<Session::Backend> make_backend(const SessionOptions& options) {
  return std::make_unique<WinHttpBackend>(options);
}

}  // namespace vl_platform::http
