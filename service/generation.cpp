// Generation jobs: the submit with its retries, the wait for the job, the normalised payload,
// the acknowledgement of recoverable runs, and writing a result to a file.

#include "service/client.h"
#include "service/data_url.h"
#include "service/generation_request.h"
#include "service/path_segment.h"
#include "service/request_id.h"
#include "text/ascii.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <fstream>

namespace vl_client {
namespace {

// A text as a JSON string literal; a text that is not UTF-8 throws Value::exception.
std::string quoted(const std::string& text) { return Value(text).dump(-1, ' ', /*ensure_ascii=*/true); }

bool is_slow_tool(const std::string& tool_id) {
  return std::find(SLOW_TOOL_IDS.begin(), SLOW_TOOL_IDS.end(), tool_id) != SLOW_TOOL_IDS.end();
}

bool is_transient(int status) {
  return std::find(TRANSIENT_STATUSES.begin(), TRANSIENT_STATUSES.end(), status) != TRANSIENT_STATUSES.end();
}

// The failure of a job that the service reports as failed, from its `error`.
VLError job_failure(const Value& answer, const std::string& fallback) {
  const Value* e = member(answer, "error");
  Value err = is_set(e) ? *e : Value::object();
  const Value* message = err.is_object() ? member(err, "message") : &err;
  VLError::Fields fields;
  if (err.is_object()) {
    fields.refunded = is_set(err, "refunded");
    fields.credits_refunded = whole_number(member(err, "creditsRefunded"));
  }
  return VLError(is_set(message) ? text_form(*message) : fallback, fields);
}

}  // namespace

std::string generation_request_body(const std::filesystem::path& image_path, const std::string& prompt,
                                    const std::string& operation_type, const RunOptions& options,
                                    const std::string& request_id) {
  // Everything after the image is written first, so that a text that is not UTF-8 fails
  // before the image is read.
  std::string rest = ", \"prompt\": " + quoted(prompt) + ", \"operationType\": " + quoted(operation_type) +
                     ", \"options\": " +
                     (is_set(&options.options) ? options.options.dump(-1, ' ', true) : std::string("{}")) +
                     ", \"provider\": " + quoted(options.provider) + ", \"model\": " + quoted(options.model) +
                     ", \"toolId\": " + quoted(options.tool_id) + "}";
  std::string body = "{\"requestId\": " + quoted(request_id) + ", \"imageBase64\": \"";
  // One allocation for the whole body: growing it later would copy the image's text.
  body.reserve(body.size() + image_data_url_length(image_path) + 1 + rest.size());
  append_image_data_url(body, image_path);
  body += '"';
  body += rest;
  return body;
}

JobPayload VelloraClient::_payload(const Value& data) {
  JobPayload p;
  const Value* layers = member(data, "layers");
  if (is_set(layers) && layers->is_array()) {
    std::size_t position = 0;
    for (const Value& entry : *layers) {
      ++position;
      if (!entry.is_object()) continue;
      const Value* image = is_set(entry, "result") ? member(entry, "result")
                          : is_set(entry, "image") ? member(entry, "image")
                                                   : nullptr;
      std::string image_text = image ? text_form(*image) : "";
      if (image_text.empty()) continue;
      LayerEntry layer;
      layer.name = is_set(entry, "name") ? text_form(*member(entry, "name"))
                                         : "Layer " + std::to_string(position);
      layer.image = std::move(image_text);
      const Value* box = member(entry, "boundingBox");
      layer.boundingBox = box ? *box : Value();
      p.layers.push_back(std::move(layer));
    }
  }
  for (const char* key : {"result", "resultUrl", "resultText"}) {
    if (is_set(data, key)) {
      p.result = text_form(*member(data, key));
      break;
    }
  }
  p.result_type = is_set(data, "resultType") ? text_form(*member(data, "resultType")) : "";
  p.recovery_id = is_set(data, "recoveryId") ? text_form(*member(data, "recoveryId")) : "";
  p.quote = is_set(data, "quote") ? *member(data, "quote") : Value::object();
  return p;
}

JobPayload VelloraClient::run_action(const std::filesystem::path& image_path, const std::string& prompt,
                                     const std::string& operation_type, const RunOptions& options) {
  auto held = token();
  if (!held || held->empty()) throw VLError("Sign in before running an action.");

  std::string body;
  try {
    body = generation_request_body(image_path, prompt, operation_type, options, new_request_id());
  } catch (const Value::exception& e) {
    VLError::Fields fields;
    fields.cause = std::current_exception();
    throw VLError("Could not reach " + base_url_ + ": " + e.what(), fields);
  }
  say(options.on_status, "Uploading artwork…");
  return run_with_body(body, options.tool_id, options.on_status);
}

JobPayload VelloraClient::run_with_body(const std::string& body, const std::string& tool_id,
                                        const StatusFn& on_status) {
  Value answer;
  for (int attempt = 1;; ++attempt) {
    try {
      answer = request_text("POST", "/api/generate-job", &body, true, settings_.timeouts.submit);
      break;
    } catch (const VLError& e) {
      if (!e.connection() || attempt >= SUBMIT_RETRY_ATTEMPTS) throw;
    }
    say(on_status, "Connection dropped, retrying (" + std::to_string(attempt) + "/" +
                       std::to_string(SUBMIT_RETRY_ATTEMPTS - 1) + ")…");
    {
      vl_platform::MutexLock hold(_session_lock);
      _session->close_idle_connections();
    }
    settings_.timing.sleep(SUBMIT_RETRY_BACKOFF_S * attempt);
  }

  if (is_set(answer, "result") || is_set(answer, "layers")) return _payload(answer);
  const Value* job_id = member(answer, "jobId");
  if (!is_set(job_id)) throw VLError("The server accepted the job but returned no job id.");
  double limit = is_slow_tool(tool_id) ? POLL_TIMEOUT_S : POLL_TIMEOUT_FAST_S;
  return _await_job(text_form(*job_id), on_status, limit);
}

JobPayload VelloraClient::_await_job(const std::string& job_id, const StatusFn& on_status, double timeout_s) {
  const Timing& clock = settings_.timing;
  const double started = clock.now();
  const double deadline = started + timeout_s;
  const std::string path = "/api/generate-job/" + path_segment(job_id);
  int consecutive = 0;
  for (;;) {
    if (clock.now() > deadline) {
      throw VLError("Gave up waiting after " + std::to_string(static_cast<long long>(std::floor(timeout_s / 60))) +
                    " minutes (job " + job_id +
                    "). The run may still finish, and may already have been charged. Open the web app and "
                    "look for an Unclaimed Result before running this again, or you will pay for it twice.");
    }
    clock.sleep(POLL_INTERVAL_S);
    Value answer;
    try {
      answer = request_text("GET", path, nullptr, true, settings_.timeouts.poll);
    } catch (const VLError& e) {
      if (!is_transient(e.status())) throw;
      ++consecutive;
      say(on_status, "Server busy (" + (e.status() ? std::to_string(e.status()) : std::string("no response")) +
                         "), retrying…");
      if (consecutive >= MAX_CONSECUTIVE_FAILURES) {
        VLError::Fields fields;
        fields.status = e.status();
        fields.cause = std::current_exception();
        throw VLError("Lost contact with the server " + std::to_string(consecutive) + " times in a row (job " +
                          job_id +
                          "). The run may still finish and may already have been charged — check the web app "
                          "for an Unclaimed Result before running it again.",
                      fields);
      }
      continue;
    }
    consecutive = 0;
    std::string status = is_set(answer, "status") ? vl_text::ascii_lower(text_form(*member(answer, "status"))) : "";
    if (!status.empty() && on_status) {
      std::string shown = status;
      if (shown[0] >= 'a' && shown[0] <= 'z') shown[0] = static_cast<char>(shown[0] - 'a' + 'A');
      say(on_status, shown + "… " + minutes_seconds(clock.now() - started));
    }
    if (status == "completed") {
      if (!is_set(answer, "result") && !is_set(answer, "layers")) {
        throw VLError("The job completed but returned no image.");
      }
      return _payload(answer);
    }
    if (status == "failed" || status == "error") throw job_failure(answer, "The job failed.");
  }
}

void VelloraClient::ack_recovery(const std::string& recovery_id) {
  if (recovery_id.empty()) return;
  try {
    _post("/api/recoverable/" + path_segment(recovery_id) + "/ack", Value::object(),
          {.auth = true, .timeout = settings_.timeouts.ack});
  } catch (const VLError&) {
    // Until the acknowledgement arrives the run stays listed as recoverable on the service;
    // a run that succeeded is never turned into a failure for it.
  }
}

std::filesystem::path VelloraClient::save_result(const std::string& result, const std::filesystem::path& out_path) {
  std::string trimmed(vl_text::trim_ascii_blanks(result));
  std::string lower = vl_text::ascii_lower(trimmed.substr(0, 8));
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return decode_image(result, out_path);

  // The URL's own origin names the host in the texts; the session token goes only to the
  // service's origin.
  vl_platform::http::UrlParts parts;
  std::string origin = trimmed;
  if (vl_platform::http::parse_url(trimmed, parts)) {
    std::size_t start = trimmed.find("://") + 3;
    std::size_t end = trimmed.find_first_of("/?#", start);
    origin = trimmed.substr(0, end == std::string::npos ? trimmed.size() : end);
  }
  bool auth = vl_platform::http::same_origin(trimmed, base_url_);
  Answer a;
  try {
    a = download(trimmed, auth, settings_.timeouts.result_download);
  } catch (const vl_platform::http::HttpFailure& f) {
    throw no_answer(f, origin);
  }
  if (a.status >= 400 && a.status <= 599) {
    VLError::Fields fields;
    fields.status = a.status;
    fields.other_origin = from_other_origin(a);
    throw VLError("Could not download the result (" + std::to_string(a.status) + ").", fields);
  }
  errno = 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (out) out.write(a.body.data(), static_cast<std::streamsize>(a.body.size()));
  if (out) out.close();
  if (!out) {
    int e = errno ? errno : EIO;
    throw std::filesystem::filesystem_error("cannot write the result file", out_path,
                                            std::error_code(e, std::generic_category()));
  }
  return out_path;
}

}  // namespace vl_client
