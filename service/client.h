// VelloraClient: the engine's one client of the Vellora web service.
//
// The engine makes exactly one client and shares it between request threads and the worker.
// Exchanges with the service go one at a time under `_session_lock`, which is held for a single
// HTTP exchange (or while the session's idle connections are closed) and never across a job's
// waits between polls, a back-off, the encoding of an image, or a call of a progress function;
// so a sign-in or sync on a request thread waits at most for one exchange of a running job.
// `token` and `account` are read and written without waiting for an exchange: they have a
// small lock of their own, never held across I/O, and every read sees a whole value.
//
// No failure of a call changes `token`, `account` or `base_url`. Every failure of the service
// is a VLError whose text is a complete sentence for the user.
//
// Settings, documented in service/README.md:
// - the built-in base URL and PLUGIN_ORIGIN are fixed at build time (CMake cache variables
//   VL_SERVICE_BASE_URL and VL_PLUGIN_ORIGIN, with placeholders under the reserved ".invalid"
//   domain that can never reach a real host);
// - VL_BASE_URL, read once when the program loads, overrides the built-in base URL;
// - VL_EXTRA_CA_FILE, read once when the program loads, names a PEM file of certificate
//   authorities trusted beside the system's (Linux only; the tests use it for the stand-in).
#pragma once

#include "service/error.h"
#include "service/payloads.h"
#include "service/values.h"

#include "platform/http.h"
#include "platform/mutex.h"
#include "platform/thread_annotations.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vl_client {

// The built-in base URL (a build setting).
extern const std::string BUILT_IN_BASE_URL;
// VL_BASE_URL without blanks at its ends when that leaves a text, else BUILT_IN_BASE_URL;
// fixed when the program loads.
extern const std::string DEFAULT_BASE_URL;
// The identity this client presents in Origin and Referer: "https://" and a host name, no
// path, no trailing "/" (a build setting).
extern const std::string PLUGIN_ORIGIN;
// VL_EXTRA_CA_FILE as read when the program loads; empty when unset.
extern const std::filesystem::path DEFAULT_EXTRA_CA_FILE;

inline constexpr std::string_view USER_AGENT = "Vellora-Illustrator-Plugin/1.0";
inline constexpr double POLL_INTERVAL_S = 2.5;
inline constexpr double POLL_TIMEOUT_S = 1200;
inline constexpr double POLL_TIMEOUT_FAST_S = 300;
inline constexpr std::array<int, 6> TRANSIENT_STATUSES = {0, 408, 500, 502, 503, 504};
inline constexpr int MAX_CONSECUTIVE_FAILURES = 60;
inline constexpr int SUBMIT_RETRY_ATTEMPTS = 3;
inline constexpr double SUBMIT_RETRY_BACKOFF_S = 1.5;
// A download (a result or layer given as a URL, the font file) is a GET that changes nothing,
// so one whose connection fails or breaks is tried again like the submit: this many attempts in
// all, with a back-off of DOWNLOAD_RETRY_BACKOFF_S times the attempt number between them.
inline constexpr int DOWNLOAD_RETRY_ATTEMPTS = 3;
inline constexpr double DOWNLOAD_RETRY_BACKOFF_S = 1.5;
inline constexpr std::array<std::string_view, 3> SLOW_TOOL_IDS = {
    "ai-designer-layers", "ai-designer-layers-2k", "ai-designer-layers-evolink"};

// The base URL that a VL_BASE_URL value gives (absent: unset).
std::string base_url_from_setting(const std::optional<std::string>& value);

// A progress function: takes one line for the user. Called on the calling thread,
// synchronously, and never while `_session_lock` is held. An empty function is "absent".
using StatusFn = std::function<void(const std::string& line)>;

// The clock and the sleep of job waits and of the back-offs of submits and downloads, in seconds. Tests inject a fake
// pair so that 2.5 s polls and the 300, 420 and 1200 s limits pass in milliseconds.
struct Timing {
  std::function<double()> now;          // any monotonic clock
  std::function<void(double)> sleep;    // waits the given number of seconds
  static Timing real();                 // the steady clock and a real sleep
};

// The time-out of each kind of exchange, in seconds: it bounds the setting-up of the
// connection and, separately, each wait for data. Tests shorten them.
struct ExchangeTimeouts {
  double login = 120;
  double sync = 60;
  double submit = 180;
  double poll = 180;
  double ack = 120;
  double font_submit = 180;
  double font_poll = 60;
  double font_download = 60;
  double result_download = 180;
};

struct ClientSettings {
  Timing timing = Timing::real();
  ExchangeTimeouts timeouts;
  std::filesystem::path extra_ca_file = DEFAULT_EXTRA_CA_FILE;
  // How long a kept-open connection may have been idle and still carry a POST that the
  // service must not receive twice (vl_platform::http::SessionOptions::reuse_idle_limit).
  // Tests shorten it together with the stand-in's keep-alive.
  std::chrono::milliseconds reuse_idle_limit = vl_platform::http::SessionOptions{}.reuse_idle_limit;
  // Makes the backend of the client's session from the session's options; empty for the
  // platform's own. Unit tests give an in-process fake (platform/fake_http_backend.h), so
  // that an answer, a failure of each kind or a stall reaches the client without a socket.
  std::function<std::unique_ptr<vl_platform::http::Session::Backend>(const vl_platform::http::SessionOptions&)>
      http_backend;
};

// The arguments of a run after the image, prompt and operation type, given by name.
struct RunOptions {
  std::string provider;
  std::string model;
  std::string tool_id;
  Value options;         // sent when set, else an empty object is sent
  StatusFn on_status;
};

// The by-name arguments of the client's internal `_post` and `_get`.
struct PostOptions {
  bool auth = true;
  double timeout = 120;
};
struct GetOptions {
  bool auth = true;
  double timeout = 60;
};

class VelloraClient {
 public:
  // The service's font jobs: how long one wait may last, and the sentence for a job the
  // service no longer knows.
  static constexpr double FONT_POLL_TIMEOUT_S = 420;
  static constexpr std::string_view FONT_JOB_TTL_NOTE = "The server keeps a finished font for about an hour.";

  // A client of DEFAULT_BASE_URL. Makes no call to the service.
  VelloraClient();
  // A client of `base_url`, kept without its trailing "/" characters.
  explicit VelloraClient(std::string base_url, ClientSettings settings = {});
  ~VelloraClient();
  VelloraClient(const VelloraClient&) = delete;
  VelloraClient& operator=(const VelloraClient&) = delete;

  const std::string& base_url() const { return base_url_; }

  // The session token; absent until a sign-in succeeds and again after sign_out. The engine's
  // only test of being signed in; it also sets it when it restores a remembered session.
  std::optional<std::string> token() const VL_EXCLUDES(_fields_lock) {
    vl_platform::MutexLock hold(_fields_lock);
    return token_;
  }
  void set_token(std::optional<std::string> value) VL_EXCLUDES(_fields_lock) {
    vl_platform::MutexLock hold(_fields_lock);
    token_ = std::move(value);
  }

  // The account last read from the service; absent while signed out.
  std::optional<Account> account() const VL_EXCLUDES(_fields_lock) {
    vl_platform::MutexLock hold(_fields_lock);
    return account_;
  }
  void set_account(std::optional<Account> value) VL_EXCLUDES(_fields_lock) {
    vl_platform::MutexLock hold(_fields_lock);
    account_ = std::move(value);
  }

  // Account operations (request threads; `sync` also on the worker).
  //
  // login: trades the email and password for a session token; on success `token` and
  // `account` hold the new values, both stored at once. A sign_out that came while the answer
  // was on its way wins, as it does over a sync: the call still answers the account, but the
  // new session is not kept, so a sign-in begun before a sign-out never leaves the client
  // signed in, nor an account without its token. Never sends a held token.
  Account login(const std::string& email, const std::string& password);
  // sync: the account as the service sees it, also kept in `account`. Fails with "Not signed
  // in." without a request when no token is held; a rejected token comes back with status 401.
  Account sync();
  // sign_out: forgets the token and the account; sends nothing.
  void sign_out() noexcept;
  // sign_out_if_held: signs out only while `token` is the token held, in one step, so that a
  // sign-in that replaced it meanwhile is never ended; answers whether it signed out.
  bool sign_out_if_held(const std::string& token) noexcept;

  // Generation (worker thread).
  // Uploads the image with the action's parameters, follows the job to its end and answers
  // the whole finished payload. The submit is tried up to SUBMIT_RETRY_ATTEMPTS times when its
  // connection fails, always with the same request id. An image file that cannot be read
  // fails with std::filesystem::filesystem_error before anything is sent.
  JobPayload run_action(const std::filesystem::path& image_path, const std::string& prompt,
                        const std::string& operation_type, const RunOptions& options = {});
  // Tells the service that a recoverable run was delivered. Nothing is sent for an empty id;
  // a VLError of the call is dropped, since the run merely stays listed as recoverable.
  void ack_recovery(const std::string& recovery_id);
  // Writes a result of a finished job (the payload's `result` or a layer's `image`) to
  // `out_path` and answers `out_path`. A result given as an http or https URL is downloaded
  // through this client's session, with the session token sent only to the service's own
  // origin, and tried again when its connection fails or breaks (DOWNLOAD_RETRY_ATTEMPTS);
  // anything else goes to decode_image. Fails like decode_image for an empty result or an
  // undecodable payload, and with VLError for a download that fails; a failed download leaves
  // no file behind.
  std::filesystem::path save_result(const std::string& result, const std::filesystem::path& out_path);

  // Font generation (worker thread): uploads the picture, follows the font job, downloads the
  // font from the base URL followed by the service's font path, with the session token only
  // when that URL has the service's own origin; a download whose connection fails or breaks is
  // tried again (DOWNLOAD_RETRY_ATTEMPTS). Fails with VLError for every failure of the service; a
  // picture that cannot be read fails with std::filesystem::filesystem_error, and a failure of
  // the HTTP client during the download's last attempt with vl_platform::http::HttpFailure.
  FontResult generate_font(const std::filesystem::path& image_path, const StatusFn& on_status = {});

  // ---- Internal to the service client; public so that the tests can reach them. ----

  // The header map of one call, in order: Content-Type, Origin, Referer, User-Agent, and
  // x-auth-token only when `auth` is true and a token is set.
  std::vector<std::pair<std::string, std::string>> _headers(bool auth = true) const;
  Value _post(const std::string& path, const Value& body, PostOptions options = {});
  Value _get(const std::string& path, GetOptions options = {});
  // One exchange: the answer's JSON object (an empty object for an empty body or one that is
  // not a JSON object); a VLError for a failed exchange or an answer in the 400-599 range.
  Value _request(const std::string& method, const std::string& path, const Value* json = nullptr,
                bool auth = true, double timeout = 60);
  static JobPayload _payload(const Value& data);
  JobPayload _await_job(const std::string& job_id, const StatusFn& on_status = {},
                        double timeout_s = POLL_TIMEOUT_S);
  Value _await_font_job(const std::string& job_id, const StatusFn& on_status = {});

 private:
  struct Answer {
    int status = 0;
    std::string body;
    std::string content_type;
    std::string url;  // the URL of the final answer, after redirects
  };

  // Whether `answer` came from another origin than the service's own.
  bool from_other_origin(const Answer& answer) const;

  // One exchange on the session under `_session_lock`; the body text is sent as it is.
  // `repeatable`: the service may receive the request twice without harm, so the session may
  // send it again when a kept-open connection turns out dead before any answer (GETs always).
  // Throws vl_platform::http::HttpFailure.
  Answer exchange(const std::string& method, const std::string& url, const std::string* body,
                  bool auth, double timeout, bool repeatable = false) VL_EXCLUDES(_session_lock);
  // A GET of a file to download, made as `exchange` makes it, DOWNLOAD_RETRY_ATTEMPTS times at
  // most: after a failure of kind connection or connect_timeout (no answer, or one that broke
  // off) the session's idle connections are closed and the next attempt follows the back-off.
  // Any other failure, and that of the last attempt, is thrown as it is.
  Answer download(const std::string& url, bool auth, double timeout) VL_EXCLUDES(_session_lock);
  // The VLError for `failure`, an exchange with `host` (the origin that the user's sentence
  // names) that got no answer: after a time-out "<host> did not respond in time.", else "Could
  // not reach <host>: <why>". Call it in the handler that caught `failure`, which becomes the
  // error's cause.
  static VLError no_answer(const vl_platform::http::HttpFailure& failure, const std::string& host);
  // `_request` with an already written body text.
  Value request_text(const std::string& method, const std::string& path, const std::string* body,
                    bool auth, double timeout);
  JobPayload run_with_body(const std::string& body, const std::string& tool_id, const StatusFn& on_status);
  void say(const StatusFn& on_status, const std::string& line) const;

  const std::string base_url_;
  const ClientSettings settings_;

  // The client's two locks are named alike: `_fields_lock` guards the fields below, never
  // across I/O; `_session_lock` serialises the exchanges on `_session`.
  mutable vl_platform::Mutex _fields_lock;
  std::optional<std::string> token_ VL_GUARDED_BY(_fields_lock);
  std::optional<Account> account_ VL_GUARDED_BY(_fields_lock);
  // How many times sign_out has run; a sign-in keeps its session only when none ran during it.
  unsigned long long sign_outs_ VL_GUARDED_BY(_fields_lock) = 0;

  vl_platform::Mutex _session_lock;
  std::unique_ptr<vl_platform::http::Session> _session VL_PT_GUARDED_BY(_session_lock);
};

}  // namespace vl_client
