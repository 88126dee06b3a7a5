// The http seam on WinHTTP.
//
// One WinHTTP session handle per Session keeps the connections and the cookies; redirects are
// switched off so that the seam's shared logic follows them. WinHTTP's own time-outs are per
// operation (each wait for data), which is what the seam asks for; whether a time-out came
// before or after the connection was set up is told by the "sending request" notification,
// which WinHTTP gives once the TCP connection and the TLS handshake are done.
//
// Notes from running under wine 8: a read time-out comes back as WSAETIMEDOUT (10060) rather
// than ERROR_WINHTTP_TIMEOUT; a body cut short is reported as a success, so the received length
// is checked against Content-Length here; a certificate that does not chain to a trusted root
// fails the handshake with ERROR_WINHTTP_SECURE_CHANNEL_ERROR (12157), and so does a handshake
// that the server leaves unanswered until the time-out (which is therefore told by the time it
// took); a connection that the server closes without an answer gives
// ERROR_WINHTTP_INVALID_SERVER_RESPONSE (12152). WinHTTP cannot tell such a closed connection
// from an answer it could not parse, so 12152 counts as a broken connection: the answer did not
// arrive intact either way. WinHTTP offers no call
// that closes a session's pooled connections while keeping its cookies, so closing them marks
// the next exchange to go without keep-alive: WinHTTP then closes the connection it used, and a
// connection that failed is never handed out again.

#include "platform/http.h"
#include "platform/http_backend.h"

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <map>
#include <memory>
#include <utility>

namespace vl_platform::http {
namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string narrow(const std::wstring& w) {
  if (w.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
  return s;
}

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
      return FailureKind::connection;
    default:
      return FailureKind::other;
  }
}

struct Progress {
  bool connected = false;
};

void CALLBACK on_status(HINTERNET, DWORD_PTR context, DWORD status, LPVOID, DWORD) {
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST && context) {
    reinterpret_cast<Progress*>(context)->connected = true;
  }
}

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

class WinHttpBackend final : public Session::Backend {
 public:
  explicit WinHttpBackend(const SessionOptions&) {
    session_ = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_) {
      session_ = WinHttpOpen(L"", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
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
                  const std::vector<Header>& headers, const std::string* body, bool /*repeatable*/,
                  std::chrono::milliseconds timeout, std::size_t max_body_bytes) override {
    if (!session_) throw HttpFailure(FailureKind::other, describe(GetLastError()));
    UrlParts parts;
    if (!parse_url(url, parts)) throw HttpFailure(FailureKind::other, "The URL is not usable.");
    bool secure = parts.scheme == "https";
    HINTERNET connect = connection(parts.host, parts.port);
    if (!connect) throw HttpFailure(FailureKind::other, describe(GetLastError()));

    Handle request(WinHttpOpenRequest(connect, widen(method).c_str(), widen(parts.target).c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      secure ? WINHTTP_FLAG_SECURE : 0));
    if (!request.h) throw HttpFailure(FailureKind::other, describe(GetLastError()));

    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(request.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
    DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
    bool decompressing = WinHttpSetOption(request.h, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
    int ms = static_cast<int>(timeout.count() < 1 ? 1 : timeout.count());
    WinHttpSetTimeouts(request.h, ms, ms, ms, ms);
    DWORD receive = static_cast<DWORD>(ms);
    WinHttpSetOption(request.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &receive, sizeof receive);
    if (fresh_next_) {
      DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
      WinHttpSetOption(request.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);
      fresh_next_ = false;
    }
    Progress progress;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(&progress);
    WinHttpSetOption(request.h, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
    WinHttpSetStatusCallback(request.h, on_status, WINHTTP_CALLBACK_FLAG_SEND_REQUEST, 0);

    std::wstring lines;
    for (const Header& h : headers) lines += widen(h.name) + L": " + widen(h.value) + L"\r\n";
    if (!lines.empty() &&
        !WinHttpAddRequestHeaders(request.h, lines.c_str(), static_cast<DWORD>(-1L),
                                  WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
      throw HttpFailure(FailureKind::other, describe(GetLastError()));
    }

    DWORD length = body ? static_cast<DWORD>(body->size()) : 0;
    LPVOID data = body && !body->empty() ? const_cast<char*>(body->data()) : WINHTTP_NO_REQUEST_DATA;
    auto started = std::chrono::steady_clock::now();
    if (!WinHttpSendRequest(request.h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, data, length, length, 0) ||
        !WinHttpReceiveResponse(request.h, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_WINHTTP_SECURE_CHANNEL_ERROR && !progress.connected &&
          std::chrono::steady_clock::now() - started >= timeout * 9 / 10) {
        throw HttpFailure(FailureKind::connect_timeout, describe(ERROR_WINHTTP_TIMEOUT));
      }
      throw HttpFailure(kind_of(code, progress.connected), describe(code));
    }

    Answer a;
    DWORD status = 0;
    DWORD size = sizeof status;
    WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX);
    a.status = static_cast<int>(status);
    a.content_type = narrow(query_text(request.h, WINHTTP_QUERY_CONTENT_TYPE));
    a.location = narrow(query_text(request.h, WINHTTP_QUERY_LOCATION));
    std::wstring encoding = query_text(request.h, WINHTTP_QUERY_CONTENT_ENCODING);
    std::wstring declared = query_text(request.h, WINHTTP_QUERY_CONTENT_LENGTH);

    char buffer[64 * 1024];
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(request.h, buffer, sizeof buffer, &got)) {
        DWORD code = GetLastError();
        throw HttpFailure(kind_of(code, true), describe(code));
      }
      if (got == 0) break;
      if (a.body.size() + got > max_body_bytes) throw body_too_large(max_body_bytes);
      a.body.append(buffer, got);
    }
    // A body cut short must not pass for a whole one. The declared length is that of the body
    // on the wire, so the check holds only when no content encoding was undone.
    if (!declared.empty() && (encoding.empty() || !decompressing)) {
      unsigned long long want = 0;
      bool digits = true;
      for (wchar_t c : declared) {
        if (c < L'0' || c > L'9') {
          digits = false;
          break;
        }
        want = want * 10 + static_cast<unsigned long long>(c - L'0');
      }
      if (digits && a.body.size() < want) {
        throw HttpFailure(FailureKind::connection,
                          "The connection closed before the whole answer arrived.");
      }
    }
    return a;
  }

  void close_idle_connections() override {
    connects_.clear();
    fresh_next_ = true;
  }

 private:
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
