// Api: the engine's one operations object, made once by the engine's main before the server is
// bound and kept for the life of the process.
//
// It owns the service client and the state file, and composes the parts that hold the rest of
// its state, each with its own lock: the worker thread and its queue (worker.h), which runs
// every job one at a time in arrival order; the job board (job_board.h), which holds what
// poll() hands to the panel and the price quote's exchange; and the kept marked-region capture
// (kept_capture.h). Request threads only queue jobs and answer at once; the panel follows a job
// through poll(). The seams to the world outside (ApiSeams) are fixed at construction.
//
// The class is one class whose operations are split by concern over several files of engine/,
// one file per concern (runs.cpp, fonts.cpp, session.cpp, ...), each named beside the
// operations' declarations below. Each file that offers operations to the panel also registers
// them in the dispatch table (see "Adding an operation" below).
//
// Threads and locks
// -----------------
// No lock of the Api or of its parts is held while a job body runs, while waiting on the
// queue, or while waiting for anything else, and no two of them are held at once, except
// where the session section below says so. The state-file lock (inside StateFile) and the
// service client's own lock are never held together with a part's lock.
//
// Adding an operation
// -------------------
// 1. Declare the member function in the public section of this class for its concern (add a
//    section for a new concern). It takes its positional parameters as `const Value&` (or
//    Value) and answers a Value: the operation's result record, or a Refusal (errors.h). It may
//    throw SignInRequired or RequestRefused to decline; anything else it throws is an
//    unexpected failure (HTTP 500 and a log entry).
// 2. Define it in the concern's file, e.g. engine/runs.cpp, and add its entry to that file's
//    `register_<concern>_methods` beside it: name, whether it needs a session, parameters with
//    their defaults, and the call (dispatch.h):
//        table.add({"run", Access::signed_in, {required("kind"), with_default("params", nullptr)},
//                   [](Api& api, Args& a) { return api.run(a[0], a[1]); }});
// 3. Add its name to PUBLIC_METHODS (dispatch.h), the fixed list of what the panel may call.
// A new concern's file also gets its line `VL_METHOD_GROUP(<concern>)` in
// engine/method_groups.inc. A name that is not registered answers 404 "no such method: <name>".
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/engine_files.h"
#include "engine/job_board.h"
#include "engine/job_service.h"
#include "engine/kept_capture.h"
#include "engine/marked_modes.h"
#include "engine/offline_job.h"
#include "engine/records.h"
#include "engine/request_slot.h"
#include "engine/run_request.h"
#include "engine/run_rules.h"
#include "engine/state_file.h"
#include "engine/value.h"
#include "engine/worker.h"
#include "illustrator/capture.h"
#include "platform/mutex.h"
#include "platform/shell.h"
#include "service/client.h"

namespace vl_cep_engine {

// What the Api reaches outside itself, given once at construction. Every member's default is
// the real one; tests give fakes. The Api reads them from every thread without a lock, so they
// do not change while it serves requests; a test changes one only as ApiTestPeer::change_seams
// says.
struct ApiSeams {
  // The web service of the run and font jobs. When not given, a ClientJobService over the
  // Api's own client.
  std::shared_ptr<JobService> job_service;
  // Opens a path with its associated application; answers "" once the request was accepted,
  // else the system's description of the failure.
  std::function<std::string(const std::filesystem::path&)> shell_open = vl_platform::shell::open_with_default_app;
  // How long the Illustrator requests wait for the worker.
  IllustratorWaits illustrator_waits;
  // How long a job waits for the answer to its price quote. The engine's main gives the
  // test-only setting of run_rules.h (quote_wait_from_environment); nothing else reads it.
  std::chrono::milliseconds quote_wait = QUOTE_WAIT;
  // What tells the time for the result-file stamps of every job and of the marking-screen
  // capture (result_files.h), so that a test decides in which second each run begins.
  std::function<std::time_t()> stamp_clock = [] { return std::time(nullptr); };
  // The account sync of refresh_account. When not given, the client's sync().
  std::function<vl_client::Account()> account_sync;
  // The balance refresh that closes every service job (run, marked-region and font jobs),
  // answering what refresh_account() answers. When not given, refresh_account() itself.
  std::function<Value()> refresh_after_job;
};

// Declared for the engine's unit tests only (engine/api_test_peer.h): it reaches the Api's
// private steps and seams, which nothing else can.
class ApiTestPeer;

class Api {
 public:
  // Sets up the fields, then starts the worker thread. `files` holds the engine's paths,
  // including the results folder already chosen.
  explicit Api(EngineFiles files, ApiSeams seams = {});
  // Stops the worker once the job it runs (if any) has ended, dropping queued jobs. The engine
  // never destroys its Api (it ends by an immediate process exit); tests do.
  ~Api();
  Api(const Api&) = delete;
  Api& operator=(const Api&) = delete;

  // The public part is what the panel calls (the registered operations, by concern) and what
  // the engine's other parts need: the client, the paths, the sign-in check, the busy label
  // and the log. Every other step is private; a leading underscore marks a step of the
  // engine's own that the panel cannot call. The unit tests reach the private steps and the
  // seams through ApiTestPeer (api_test_peer.h) only.

  // ---- Progress and the finished job (progress.cpp) ----

  // The PollRecord (records.h). Lines are handed out once.
  Value poll();
  // Forgets the finished-job record; {"ok": true}.
  Value clear_done();

  // ---- Session and account (session.cpp) ----
  // These run on the request thread of their call, several at once and beside a job; the
  // balance refresh also runs on the worker thread at the end of service jobs. None of them
  // takes a lock of the job board or the worker: they share only the service client, whose
  // exchanges it serialises itself, and the state file, whose merge-writes StateFile
  // serialises. Each writes at most one patch. The session token never reaches the log or an answer.

  // The start-up record the panel asks for first (BootstrapRecord, records.h), rebuilt on every
  // call. When the state file holds a remembered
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
  // {"ok": false, "expired": true} after the service rejected the token (HTTP 401 from the
  // service's own origin), which also signs out and forgets the stored token;
  // {"ok": false, "message"} for any other service error, a 401 from another server among
  // them, which keeps the session. A 401 for a token that a sign-in replaced while the sync
  // was on its way ends nothing and answers {"ok": false}.
  Value refresh_account();
  // Stores `prefs` in the state file when it is set, else an empty object; {"ok": true}.
  Value save_prefs(const Value& prefs);

  // ---- Illustrator requests through the worker (illustrator_requests.cpp) ----
  // Contracts and answers at the top of illustrator_requests.cpp.

  // The panel's status check; never fails.
  Value illustrator_status();

  // ---- Marked regions (marked.cpp, marked_modes.h) ----

  // Captures the selection, or the active artboard when `whole` is set, at `ppi` (72 when not
  // set; clamped into MIN_PPI..MAX_PPI) on the worker thread into "marquee-capture-<stamp>.png",
  // keeps it for the runs, and answers {"ok": true, "image": the file as a PNG data URL, "w":
  // width_px, "h": height_px, "shrunk"}. Answers {"ok": false, "message"} with the bridge's
  // sentence, with "<label> is still running." while a user job is busy (nothing is captured),
  // or with "Illustrator did not answer in time." after the probe wait; the kept capture then
  // stays as it was. Throws RequestRefused for a ppi that does not convert.
  Value annotate_capture(const Value& params);
  // Queues the run of `mode` ("remove", else extraction) on the marked picture `image` over the
  // kept capture, placing with `reveal` (on unless given). Refusals, queuing nothing:
  // "Capture the selection first." without a kept capture, "The marked image was not
  // received." unless `image` begins exactly with "data:image/png;base64,", and a description
  // of the problem for a picture that does not decode (its file is then left empty). The marked
  // picture is written on this thread before the job is submitted, so it stays written when
  // the submission is refused because another job is busy. Answers what _submit answers.
  Value annotate_run(const Value& params);

  // ---- Offline upscale (offline.cpp, offline_job.h) ----

  // Queues the offline upscale described by `params` (see offline_job.h): a Refusal when the
  // offline engine is not installed or a user job is busy; RequestRefused for a value that does
  // not convert.
  Value run_local(const Value& params);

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

  // ---- Runs (runs.cpp, run_rules.h) ----

  // Queues the billed run of `kind` with `params` (see run_request.h): resolves the action and
  // the capture values first (resolve_run), so that a RequestRefused for an unknown kind,
  // action, option or entry, a blank instruction or a value that does not convert leaves
  // everything as it was; then answers what _submit answers for the action's label.
  Value run(const Value& kind, const Value& params);
  // The panel's answer to the pending price quote: stores whether `ok` is set and wakes the
  // waiting job. Answers {"ok": true} whether or not a job waits.
  Value answer_quote(const Value& ok);

  // ---- Fonts (fonts.cpp, fonts.h) ----

  // Queues the font job for `params` (see fonts.h): `path` (trimmed) names an image file to
  // send instead of capturing the selection, `ppi` the capture resolution (72 when not set,
  // clamped into MIN_PPI..MAX_PPI). A given path that is not an existing regular file answers
  // the Refusal "That image file was not found." and queues nothing; a ppi that does not
  // convert throws RequestRefused; otherwise answers what _submit answers for FONT_JOB_LABEL.
  Value font_generate(const Value& params);

  // ---- What the engine's other parts use (api.cpp) ----

  // The one service client. Its token() is the engine's only test of being signed in.
  vl_client::VelloraClient& client() { return _client; }
  const vl_client::VelloraClient& client() const { return _client; }

  // The engine's paths; fixed for the life of the Api.
  const EngineFiles& files() const { return _files; }

  // Throws SignInRequired ("Sign in first.") when the client holds no session token. The call
  // handler's sign-in check.
  void _need_auth() const;

  // The busy label: the label of the user job queued or running, "" when there is none.
  // Status and probe requests never set it. Read by the parent watch.
  std::string _busy_label() const;

  // Writes one entry to engine.log (log.h). Never throws.
  void _log(std::string_view message) const noexcept;

 private:
  friend class ApiTestPeer;

  // ---- Shared machinery of the concerns (api.cpp) ----

  // Queues a user job. Throws SignInRequired without a session token (nothing changes). While
  // another user job is queued or running, answers the Refusal "<its label> is still running."
  // and changes nothing. Otherwise sets the busy label, clears the finished record and the
  // unpolled lines, says "→ <label>", queues the job and answers {"ok": true}. The check and
  // the setting of the busy label happen under one holding of the board's lock, so of two
  // submissions at the same moment exactly one is accepted.
  Value _submit(const std::string& label, std::function<Value()> fn);

  // Appends a progress line. Any thread. (A Value goes in as value_text(v), wire.h.)
  void _say(std::string_view line);

  // Appends a job at the end of the queue and wakes the worker. User jobs go through _submit;
  // Illustrator requests (status, probe) come here directly.
  void _enqueue(Job job);

  // The state file's object (an empty object when there is none) and its merge-write
  // (state_file.h).
  Value _load_state() { return _state.load(); }
  void _save_state(const Value& patch) { _state.save(patch); }

  // The balance refresh that closes a service job, on the worker thread: the seams'
  // refresh_after_job when given, else refresh_account(). Answers its record.
  Value _refresh_after_job();

  // ---- Session steps (session.cpp) ----

  // Restores the session remembered in the state object `st`: unprotects its token, holds it
  // in the client and syncs. Answers the AccountSummary, or null when nothing was remembered,
  // the token does not unprotect (the stored value stays), or the sync failed (signed out; the
  // stored token is forgotten only after HTTP 401 from the service's own origin, so an
  // unreachable service, or another server's 401, is tried again at
  // the next start). Without a usable stored token the client's session is left as it is.
  Value _restore_session(const Value& st);

  // Ends the session of `token`, which the service has just rejected with HTTP 401: signs out
  // and forgets the stored token, but only while the client still holds `token`. The request
  // was sent with it, so its 401 says nothing of a token that a sign-in put in its place
  // meanwhile; that session and its stored token stay. Answers whether the session was ended.
  bool _end_rejected_session(const std::string& token) VL_EXCLUDES(_session_change_lock);

  // ---- Illustrator request steps (illustrator_requests.cpp) ----

  // Runs the Illustrator step `fn` on the worker thread, behind the jobs already queued, for a
  // request that needs Illustrator while no user job is busy (the marked-region capture), and
  // answers `fn`'s value. Refuses with RequestRefused while a user job is busy or when no
  // answer came within `timeout` (the seams' illustrator_waits.probe when not given); a
  // failure of `fn` comes out again here.
  Value _probe(std::function<Value()> fn, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // ---- Marked-region steps (marked.cpp) ----

  // The marked-region job, on the worker thread: the mode's action on `files.marked`, the result
  // written to `files.result` and placed at the capture's bounds, the acknowledgement and the
  // balance refresh. Answers its RunResult (records.h).
  Value _marked_job(const MarkedMode& mode, const MarkedFiles& files, const illustrator_com::CaptureInfo& info,
                    bool reveal);
  // The kept capture (null before the first successful capture), and its replacement, which
  // keeps `capture` unless the kept one was taken later by the worker (a larger `taken`). A
  // reader sees the old record or the new one, whole; the lock is held only to read or swap
  // the pointer.
  std::shared_ptr<const KeptCapture> _kept_capture() const;
  void _keep_capture(KeptCapture capture);

  // ---- Offline upscale step (offline.cpp) ----

  // The job body, on the worker thread: capture, size checks, the offline engine, placement.
  // Answers its RunResult (records.h).
  Value _run_local(const OfflineOptions& opts, int ppi, bool reveal);

  // ---- Billed run steps (runs.cpp) ----

  // The billed run job, on the worker thread (runs.cpp): capture, the price quote when the
  // action asks for one, the web service's run, saving and placing the results, the recovery
  // acknowledgement and the balance refresh. Answers its RunResult (records.h),
  // which says so when a price was not confirmed. Catches
  // nothing: every failure ends the job where it happens.
  Value _run_action(const ActionSpec& action, int ppi, bool reveal, bool whole);
  // How many times wider a result image is than the capture: the image's pixel width over the
  // capture's width_px, or 1.0 when either is 0 (a file that is not a readable PNG). Reads no
  // engine state.
  static double _place_scale(const illustrator_com::CaptureInfo& info, const std::filesystem::path& image_path);
  // Price quote steps of a run job (worker thread): publishes the PriceQuote of the capture
  // file at `capture` for `action` (its options' topazScaleFactor, 2 when absent), says
  // "Waiting for you to confirm <cr> CR…", waits up to the seams' quote_wait for answer_quote,
  // withdraws the quote and answers whether the answer was yes. Without a yes it says
  // "Cancelled - no credits used.".
  bool _confirm_price(const std::filesystem::path& capture, const ActionSpec& action);

  // ---- Font step (fonts.cpp) ----

  // The font job, on the worker thread: the source picture (`source` when not empty, else a
  // capture of the selection at `ppi`), the web service's font, the TTF written into the
  // results folder, the balance refresh. Answers the FontRunResult.
  Value _font_job(const std::string& source, int ppi);

  const EngineFiles _files;
  StateFile _state;
  // Fixed by the constructor, which fills in job_service and account_sync when they were not
  // given; read by every thread without a lock.
  ApiSeams _seams;
  vl_client::VelloraClient _client;

  // Orders what a sign-in stores against the ending of a rejected session: login holds it while
  // it writes its token to the state file, and a restore or refresh that met HTTP 401 while it
  // signs out the rejected token and forgets the stored one. So a session ended for a token
  // that a sign-in has just replaced never erases the new token. Taken before the state file's
  // lock and the client's field lock, never while holding either, and never across an
  // exchange with the web service.
  vl_platform::Mutex _session_change_lock;

  KeptCaptureSlot _kept;
  JobBoard _board;
  // Declared last: its thread starts after every field above is set, and is joined before any
  // of them is destroyed. It runs every job through run_job (job_runner.h).
  Worker _worker;
};

}  // namespace vl_cep_engine
