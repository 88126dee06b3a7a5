// Api: the engine's one operations object, made once by the engine's main before the server is
// bound and kept for the life of the process.
//
// It owns the service client, the progress lines, the busy label of the user job, the
// finished-job record, the pending price quote, the job queue and the worker thread that runs
// every job, one at a time in arrival order. Request threads only queue jobs and answer at once;
// the panel follows a job through poll().
//
// The class is one class whose operations are split by concern over several files of engine/:
//   api.cpp          construction, the worker's queue, _submit, _say, _need_auth, files
//   worker.cpp       the worker thread and how it records a job's outcome
//   progress.cpp     poll, clear_done
//   illustrator_requests.cpp  illustrator_status, _probe
//   offline.cpp      run_local and its job
//   session.cpp      bootstrap, login, logout, refresh_account, save_prefs, _restore_session
//   results.cpp      open_results, open_path
//   runs.cpp         run, answer_quote, the price quote and the billed run job
//   fonts.cpp        font_generate and its job
//   marked.cpp       annotate_capture, annotate_run and the marked-region job
// Each file that offers operations to the panel also registers them in the dispatch table
// (see "Adding an operation" below).
//
// Threads and locks
// -----------------
// _lock (the Api lock) guards _lines, _busy, _done and _quote, for every read and write. It is
// held only for those short reads and updates: never while a job body runs, while waiting on the
// queue, or while waiting for anything else. _jobs_lock guards the queue and is the lock of
// _jobs_cv, which wakes the worker. The two are never held at once. The state-file lock (inside
// StateFile) and the service client's own lock are never held together with either.
//
// Adding an operation
// -------------------
// 1. Declare the member function in the section of this class for its concern (add a section
//    for a new concern). It takes its positional parameters as `const Value&` (or Value) and
//    answers a Value: the operation's result record, or a Refusal (errors.h). It may throw
//    SignInRequired or RequestRefused to decline; anything else it throws is an unexpected
//    failure (HTTP 500 and a log entry).
// 2. Define it in the concern's file, e.g. engine/runs.cpp.
// 3. In the same file, define `void register_<concern>_methods(MethodTable& table)` and add the
//    operation there with its parameter list and defaults (dispatch.h):
//        table.add("run", {required("kind"), with_default("params", nullptr)},
//                  [](Api& api, Args& a) { return api.run(a[0], a[1]); });
// 4. For a new file only: add the one line `VL_METHOD_GROUP(<concern>)` to
//    engine/method_groups.inc.
// Only names of the panel's public method list can be registered; whether a method needs a
// session token is fixed by the protocol's list of open methods, not by the registrant.
// A name that is not registered answers 404 "no such method: <name>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/engine_files.h"
#include "engine/illustrator_requests.h"
#include "engine/marked.h"
#include "engine/offline.h"
#include "engine/runs.h"
#include "engine/state_file.h"
#include "engine/value.h"
#include "platform/message_wait.h"
#include "platform/mutex.h"
#include "platform/shell.h"
#include "service/client.h"

namespace vl_cep_engine {

// A piece of work for the worker thread. Its body takes no arguments, runs on the worker thread
// only, and answers its result record (an object Value) or null for nothing.
struct Job {
  enum class Kind {
    // Queued by _submit: sets the busy label and ends in a DoneRecord.
    user,
    // A short Illustrator request ("status", "probe"): queued directly, never touches the
    // busy label, the finished record or the progress lines; its failures are discarded.
    illustrator_request,
  };
  std::string label;
  std::function<Value()> body;
  Kind kind = Kind::user;
};

class Api {
 public:
  // Sets up the fields, then starts the worker thread. `files` holds the engine's paths,
  // including the results folder already chosen.
  explicit Api(EngineFiles files);
  // Stops the worker once the job it runs (if any) has ended, dropping queued jobs. The engine
  // never destroys its Api (it ends by an immediate process exit); tests do.
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // ---- Progress and the finished job (progress.cpp) ----

  // The PollRecord: {"lines": the progress lines written since the previous poll, oldest first;
  // "busy": the user job's label or ""; "done": the DoneRecord or null; "quote": the pending
  // PriceQuote or null}. Lines are handed out once.
  Value poll() VL_EXCLUDES(_lock);
  // Forgets the finished-job record; {"ok": true}.
  Value clear_done() VL_EXCLUDES(_lock);

  // ---- Session and account (session.cpp) ----
  // These run on the request thread of their call, several at once and beside a job; the
  // balance refresh also runs on the worker thread at the end of service jobs. None of them
  // takes the Api lock: they share only the service client, whose exchanges it serialises
  // itself, and the state file, whose merge-writes StateFile serialises. Each writes at most
  // one patch. The session token never reaches the log or an answer.

  // The start-up record the panel asks for first (BootstrapRecord), rebuilt on every call:
  // {"actions", "providers", "layerTiers", "menu", "removeOptions", "local", "prefs", "email",
  // "account", "baseUrl", "resultDir"}, in this order. When the state file holds a remembered
  // session it is restored first, which waits for one account sync with the web service.
  Value bootstrap();
  // Signs in with the trimmed email and the password as given. Empty credentials answer the
  // Refusal "Enter your email and password." without a request. A refused sign-in answers the
  // service's sentence, then " (HTTP <status>)" when there was an HTTP answer and the hint for
  // 401, 403 and 429, and changes neither the client nor the state file. On success the state
  // file receives the protected token when `remember` is set (else "", which forgets a session
  // remembered before) and the email; answers {"ok": true, "account": AccountSummary}.
  Value login(const Value& email, const Value& password, const Value& remember);
  // Forgets the session here and in the state file; the email and prefs stay. Sends nothing.
  Value logout();
  // The balance: {"ok": true, "account"}; {"ok": false} when no session token is held;
  // {"ok": false, "expired": true} after the service rejected the token (HTTP 401), which also
  // signs out and forgets the stored token; {"ok": false, "message"} for any other service
  // error, which keeps the session. A 401 for a token that a sign-in replaced while the sync
  // was on its way ends nothing and answers {"ok": false}.
  Value refresh_account();
  // Stores `prefs` in the state file when it is set, else an empty object; {"ok": true}.
  Value save_prefs(const Value& prefs);
  // The account sync of refresh_account: the client's sync(). Tests replace it before the first
  // request, never while one runs, to make a sign-in land while a sync is on its way.
  std::function<vl_client::Account()> _account_sync = [this] { return client.sync(); };
  // Orders what a sign-in stores against the ending of a rejected session: login holds it while
  // it writes its token to the state file, and a restore or refresh that met HTTP 401 while it
  // signs out the rejected token and forgets the stored one. So a session ended for a token
  // that a sign-in has just replaced never erases the new token. Taken before the state file's
  // lock and the client's field lock, never while holding either, and never across an
  // exchange with the web service.
  vl_platform::Mutex _session_change_lock;

  // ---- Illustrator requests through the worker (illustrator_requests.cpp) ----
  // Contracts and answers in illustrator_requests.h.

  // The panel's status check; never fails.
  Value illustrator_status() VL_EXCLUDES(_lock, _jobs_lock);
  // Runs `fn` on the worker thread and answers its value; `timeout` defaults to
  // illustrator_waits.probe. Throws RequestRefused, or `fn`'s own failure.
  Value _probe(std::function<Value()> fn, std::optional<std::chrono::milliseconds> timeout = std::nullopt)
      VL_EXCLUDES(_lock, _jobs_lock);
  // How long those requests wait for the worker; set before the first request (tests shorten
  // them).
  IllustratorWaits illustrator_waits;

  // ---- Marked regions (marked.cpp, marked.h) ----

  // Captures the selection, or the active artboard when `whole` is set, at `ppi` (72 when not
  // set; clamped into MIN_PPI..MAX_PPI) on the worker thread into "marquee-capture-<stamp>.png",
  // keeps it for the runs, and answers {"ok": true, "image": the file as a PNG data URL, "w":
  // width_px, "h": height_px, "shrunk"}. Answers {"ok": false, "message"} with the bridge's
  // sentence, with "<label> is still running." while a user job is busy (nothing is captured),
  // or with "Illustrator did not answer in time." after the probe wait; the kept capture then
  // stays as it was. Throws RequestRefused for a ppi that does not convert.
  Value annotate_capture(const Value& params) VL_EXCLUDES(_lock, _jobs_lock, _ann_lock);
  // Queues the run of `mode` ("remove", else extraction) on the marked picture `image` over the
  // kept capture, placing with `reveal` (on unless given). Refusals, queuing nothing:
  // "Capture the selection first." without a kept capture, "The marked image was not
  // received." unless `image` begins exactly with "data:image/png;base64,", and a description
  // of the problem for a picture that does not decode (its file is then left empty). The marked
  // picture is written on this thread before the job is submitted, so it stays written when
  // the submission is refused because another job is busy. Answers what _submit answers.
  Value annotate_run(const Value& params) VL_EXCLUDES(_lock, _jobs_lock, _ann_lock);
  // The marked-region job, on the worker thread: the mode's action on `files.marked`, the result
  // written to `files.result` and placed at the capture's bounds, the acknowledgement and the
  // balance refresh. Answers the RunResult {"files": [result], "layers": 0, "account"}.
  Value _marked_job(const MarkedMode& mode, const MarkedFiles& files, const illustrator_com::CaptureInfo& info,
                    bool reveal);
  // The kept capture (null before the first successful capture), and its replacement, which
  // keeps `capture` unless the kept one was taken later by the worker (a larger `taken`). A
  // reader sees the old record or the new one, whole; the lock is held only to read or swap
  // the pointer.
  std::shared_ptr<const KeptCapture> _kept_capture() const VL_EXCLUDES(_ann_lock);
  void _keep_capture(KeptCapture capture) VL_EXCLUDES(_ann_lock);
  mutable vl_platform::Mutex _ann_lock;
  std::shared_ptr<const KeptCapture> _ann VL_GUARDED_BY(_ann_lock);
  // How many marking-screen captures the worker has taken; read and written by the capture's
  // job only, on the worker thread, so it orders the captures as the worker ran them.
  std::uint64_t _captures_taken = 0;

  // ---- Offline upscale (offline.cpp, offline.h) ----

  // Queues the offline upscale described by `params` (see offline.h): a Refusal when the
  // offline engine is not installed or a user job is busy; RequestRefused for a value that does
  // not convert.
  Value run_local(const Value& params);
  // The job body, on the worker thread: capture, size checks, the offline engine, placement.
  // Answers the RunResult {"files": [output], "layers": 0}.
  Value _run_local(const OfflineOptions& opts, int ppi, bool reveal);

  // Restores the session remembered in the state object `st`: unprotects its token, holds it
  // in the client and syncs. Answers the AccountSummary, or null when nothing was remembered,
  // the token does not unprotect (the stored value stays), or the sync failed (signed out; the
  // stored token is forgotten only after HTTP 401, so an unreachable service is tried again at
  // the next start). Without a usable stored token the client's session is left as it is.
  Value _restore_session(const Value& st);

  // ---- Opening results (results.cpp) ----
  // Both run on the request thread, make no request to the web service, do not touch
  // Illustrator and take no lock. Every failure is an answer {"ok": false, "message"}.

  // Opens the results folder in a folder window; {"ok": true}.
  Value open_results();
  // Opens one file of the results folder with its associated application. The path and the
  // results folder are both brought into their final form (absolute, normalised, links and
  // junctions followed); the path must then lie strictly inside the folder by the platform's
  // rule for file names (letter case ignored on Windows only) and name an existing regular
  // file, else the Refusal "Not a Vellora result file.". Only the final path is handed to the
  // shell, and a refused path never is.
  Value open_path(const Value& path);

  // What opens a path with its associated application: the shell seam. A test may replace it
  // before the Api serves any request; it answers "" once the request was accepted, else the
  // system's description of the failure.
  std::function<std::string(const std::filesystem::path&)> _shell_open =
      vl_platform::shell::open_with_default_app;

  // ---- Runs (runs.cpp, runs.h) ----

  // Queues the billed run of `kind` with `params` (see run_request.h): resolves the action and
  // the capture values first, so that a RequestRefused for an unknown kind, action, option or
  // entry, a blank instruction or a value that does not convert leaves everything as it was;
  // then answers what _submit answers for the action's label.
  Value run(const Value& kind, const Value& params);
  // The ActionSpec of a run kind and its parameter object; throws RequestRefused.
  static ActionSpec _tool(const Value& kind, const Value& p);
  // The billed run job, on the worker thread (runs.h): capture, the price quote when the
  // action asks for one, the web service's run, saving and placing the results, the recovery
  // acknowledgement and the balance refresh. Answers the RunResult {"layers", "files",
  // "account"} in this order, or {"cancelled": true} when a price was not confirmed. Catches
  // nothing: every failure ends the job where it happens.
  Value _run_action(const ActionSpec& action, int ppi, bool reveal, bool whole);
  // How many times wider a result image is than the capture: the image's pixel width over the
  // capture's width_px, or 1.0 when either is 0 (a file that is not a readable PNG). Reads no
  // engine state.
  static double _place_scale(const illustrator_com::CaptureInfo& info, const std::filesystem::path& image_path);

  // The panel's answer to the pending price quote: stores whether `ok` is set and wakes the
  // waiting job. Answers {"ok": true} whether or not a job waits; takes no Api lock.
  Value answer_quote(const Value& ok) VL_EXCLUDES(_quote_event_lock);

  // Price quote steps of a run job (worker thread): publishes the PriceQuote of the capture
  // file at `capture` for `action` (its options' topazScaleFactor, 2 when absent), says
  // "Waiting for you to confirm <cr> CR…", waits up to _quote_wait for answer_quote, withdraws
  // the quote and answers whether the answer was yes. Without a yes it says "Cancelled - no
  // credits used.".
  bool _confirm_price(const std::filesystem::path& capture, const ActionSpec& action)
      VL_EXCLUDES(_lock, _quote_event_lock);

  // The quote answer crosses threads through an event with its own lock: answer_quote stores
  // _quote_ok and then sets _quote_event under _quote_event_lock, and the waiting job reads
  // _quote_ok under the same lock once its wait ends, so it sees the answer that woke it. Both
  // keep the last answer until the next quote resets them. The lock is never held together
  // with any other.
  vl_platform::Mutex _quote_event_lock;
  std::condition_variable_any _quote_event_cv;
  bool _quote_event VL_GUARDED_BY(_quote_event_lock) = false;
  bool _quote_ok VL_GUARDED_BY(_quote_event_lock) = false;
  // How long a job waits for the quote's answer: QUOTE_WAIT, or the test-only setting (runs.h).
  // Set before the first job is submitted, never while one runs.
  std::chrono::milliseconds _quote_wait = quote_wait_from_environment();
  // The web service of the run and font jobs: the client's calls and refresh_account(). Tests
  // replace it before the first job is submitted, never while one runs.
  JobService _job_service = JobService::for_api(*this);

  // ---- Fonts (fonts.cpp, fonts.h) ----

  // Queues the font job for `params` (see fonts.h): `path` (trimmed) names an image file to
  // send instead of capturing the selection, `ppi` the capture resolution (72 when not set,
  // clamped into MIN_PPI..MAX_PPI). A given path that is not an existing regular file answers
  // the Refusal "That image file was not found." and queues nothing; a ppi that does not
  // convert throws RequestRefused; otherwise answers what _submit answers for FONT_JOB_LABEL.
  Value font_generate(const Value& params);
  // The font job, on the worker thread: the source picture (`source` when not empty, else a
  // capture of the selection at `ppi`), the web service's font, the TTF written into the
  // results folder, the balance refresh. Answers the FontRunResult.
  Value _font_job(const std::string& source, int ppi);

  // ---- Shared machinery for the operations of every concern ----

  // What tells the time for the result-file stamps of every job and of the marking-screen
  // capture (result_files.h). Tests set their own before the first request, never while one
  // runs, so that they decide in which second each run begins.
  std::function<std::time_t()> _stamp_clock = [] { return std::time(nullptr); };
  // A leading underscore marks what the panel cannot call: only registered operations are
  // reachable through the protocol.

  // The one service client. Its token() is the engine's only test of being signed in.
  vl_client::VelloraClient client;

  // The engine's paths; fixed for the life of the Api.
  const EngineFiles& files() const { return _files; }

  // Throws SignInRequired ("Sign in first.") when the client holds no session token.
  void _need_auth() const;

  // Queues a user job. Throws SignInRequired without a session token (nothing changes). While
  // another user job is queued or running, answers the Refusal "<its label> is still running."
  // and changes nothing. Otherwise sets the busy label, clears the finished record and the
  // unpolled lines, says "→ <label>", queues the job and answers {"ok": true}. The check and
  // the setting of the busy label happen under one holding of the Api lock, so of two
  // submissions at the same moment exactly one is accepted.
  Value _submit(const std::string& label, std::function<Value()> fn) VL_EXCLUDES(_lock, _jobs_lock);

  // Appends a progress line. Any thread. (A Value goes in as value_text(v), value.h.)
  void _say(std::string_view line) VL_EXCLUDES(_lock);

  // The busy label, read under the Api lock: the label of the user job queued or running, ""
  // when there is none. Status and probe requests never set it.
  std::string _busy_label() const VL_EXCLUDES(_lock);

  // Appends a job at the end of the queue and wakes the worker. User jobs go through _submit;
  // Illustrator requests (status, probe) come here directly.
  void _enqueue(Job job) VL_EXCLUDES(_jobs_lock);

  // Writes one entry to engine.log (log.h). Never throws.
  void _log(std::string_view message) const noexcept;

  // The state file's object (an empty object when there is none) and its merge-write
  // (state_file.h).
  Value _load_state() { return _state.load(); }
  void _save_state(const Value& patch) { _state.save(patch); }

 private:
  // The worker thread's body (worker.cpp): initialises automation for the thread once, then
  // takes jobs one at a time until the Api is destroyed.
  void _worker() VL_EXCLUDES(_lock, _jobs_lock);
  // Runs one user job's body and records its outcome in _done; clears _busy in every case.
  void _run_user_job(Job& job) VL_EXCLUDES(_lock);
  void _set_done(Value record) VL_EXCLUDES(_lock);

  const EngineFiles _files;
  StateFile _state;

  mutable vl_platform::Mutex _lock;
  std::vector<std::string> _lines VL_GUARDED_BY(_lock);
  std::string _busy VL_GUARDED_BY(_lock);
  Value _done VL_GUARDED_BY(_lock);   // DoneRecord or null
  Value _quote VL_GUARDED_BY(_lock);  // PriceQuote or null

  vl_platform::Mutex _jobs_lock;
  // While idle the worker waits on it; on Windows that wait goes on serving the window messages
  // of the worker's apartment (platform/message_wait.h).
  vl_platform::MessageWaitCondition _jobs_cv;
  std::deque<Job> _jobs VL_GUARDED_BY(_jobs_lock);
  bool _stopping VL_GUARDED_BY(_jobs_lock) = false;

  // Started last, after every field above is set.
  std::thread _worker_thread;
};

}  // namespace vl_cep_engine
