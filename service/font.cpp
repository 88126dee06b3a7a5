// Font jobs: the submit, the wait (where the job's own status decides, not the HTTP status),
// and the download of the font file.

#include "service/client.h"
#include "service/data_url.h"
#include "service/path_segment.h"
#include "text/ascii.h"

#include <cmath>

namespace vl_client {
namespace {

// The first `n` characters (code points) of a UTF-8 text.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  std::size_t count = 0;
  while (i < s.size() && count < n) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  return s.substr(0, std::min(i, s.size()));
}

std::string trimmed_text(const Value& answer, const char* key) {
  if (!is_set(answer, key)) return "";
  return std::string(vl_text::trim_ascii_blanks(text_form(*member(answer, key))));
}

}  // namespace

FontResult VelloraClient::generate_font(const std::filesystem::path& image_path, const StatusFn& on_status) {
  auto held = token();
  if (!held || held->empty()) throw VLError("Sign in before running an action.");
  say(on_status, "Uploading image…");

  std::string body = "{\"imageBase64\": \"";
  body.reserve(body.size() + image_data_url_length(image_path) + 2);
  append_image_data_url(body, image_path);
  body += "\"}";
  Value submit = request_text("POST", "/api/mixfont-generate", &body, true, settings_.timeouts.font_submit);
  body.clear();
  body.shrink_to_fit();

  std::string font_path = trimmed_text(submit, "ttfUrl");
  std::string font_name = is_set(submit, "fontName") ? text_form(*member(submit, "fontName")) : "";
  long long charged = whole_number(member(submit, "charged"));

  if (font_path.empty()) {
    std::string job_id = trimmed_text(submit, "jobId");
    if (job_id.empty()) throw VLError("The server did not start a font job.");
    say(on_status, "Font job " + first_chars(job_id, 8) + " started - waiting for the font…");
    Value done = _await_font_job(job_id, on_status);
    font_path = trimmed_text(done, "ttfUrl");
    if (is_set(done, "fontName")) font_name = text_form(*member(done, "fontName"));
    if (is_set(done, "charged")) charged = whole_number(member(done, "charged"));
    if (font_path.empty()) throw VLError("The font job " + job_id + " finished without a font file.");
  }

  say(on_status, "Downloading font…");
  // The font path is appended to the base URL as it came, so a path that does not begin with
  // "/" (".other.example/x", ":8443/x") names another host or port: the session token goes
  // only to the service's own origin. A failure of the HTTP client that remains after the
  // download's attempts reaches the caller as it is.
  const std::string url = base_url_ + font_path;
  const bool own_origin = vl_platform::http::same_origin(url, base_url_);
  Answer a = download(url, own_origin, settings_.timeouts.font_download);
  if (a.status >= 400 && a.status <= 599) {
    VLError::Fields fields;
    fields.status = a.status;
    fields.other_origin = from_other_origin(a);
    throw VLError("Could not download the font (" + std::to_string(a.status) + ").", fields);
  }
  return FontResult{std::move(a.body), font_name.empty() ? "custom-font" : font_name, charged};
}

Value VelloraClient::_await_font_job(const std::string& job_id, const StatusFn& on_status) {
  const Timing& clock = settings_.timing;
  const double started = clock.now();
  const double deadline = started + FONT_POLL_TIMEOUT_S;
  const std::string url = base_url_ + "/api/mixfont-generate/" + path_segment(job_id);
  int failures = 0;
  for (;;) {
    if (clock.now() > deadline) {
      throw VLError("Still waiting for font job " + job_id + " after " +
                    std::to_string(static_cast<long long>(std::floor(FONT_POLL_TIMEOUT_S / 60))) +
                    " minutes. The server stops a font job at 5 minutes and refunds it; check your balance "
                    "before running it again.");
    }
    clock.sleep(POLL_INTERVAL_S);

    int http_status = 0;
    bool other_origin = false;
    Value answer;
    bool have_answer = false;
    try {
      Answer a = exchange("GET", url, nullptr, true, settings_.timeouts.font_poll);
      http_status = a.status;
      other_origin = from_other_origin(a);
      if (!a.body.empty()) {
        answer = parse_answer(a.body);
        have_answer = !answer.is_discarded();
      }
    } catch (const vl_platform::http::HttpFailure&) {
      // No answer: a passing failure, told by HTTP status 0.
    }

    std::string status;
    if (have_answer && answer.is_object() && is_set(answer, "status")) {
      status = vl_text::ascii_lower(text_form(*member(answer, "status")));
    }
    if (status == "done") return answer;
    if (status == "failed") {
      const Value* err = member(answer, "error");
      const Value* message = err && err->is_object() ? member(*err, "message") : err;
      VLError::Fields fields;
      fields.status = http_status;
      fields.other_origin = other_origin;
      fields.refunded = true;
      throw VLError((is_set(message) ? text_form(*message) : std::string("Font Generation failed.")) +
                        " (font job " + job_id + "; the font charge was refunded)",
                    fields);
    }
    if (status == "processing") {
      failures = 0;
      say(on_status, "Making the font… " + minutes_seconds(clock.now() - started));
      continue;
    }
    if (http_status == 404) {
      VLError::Fields fields;
      fields.status = 404;
      fields.other_origin = other_origin;
      throw VLError("The server no longer has font job " + job_id + ". " + std::string(FONT_JOB_TTL_NOTE) +
                        " If your balance dropped by the font price and no font arrived, tell support the job id.",
                    fields);
    }
    if (http_status == 401 || http_status == 403) {
      VLError::Fields fields;
      fields.status = http_status;
      fields.other_origin = other_origin;
      throw VLError("Session expired. Please sign in again.", fields);
    }
    ++failures;
    say(on_status, "Server busy (" + (http_status ? std::to_string(http_status) : std::string("no response")) +
                       "), retrying…");
    if (failures >= MAX_CONSECUTIVE_FAILURES) {
      throw VLError("Lost contact with the server (font job " + job_id +
                    "). The font may still finish - check your balance before running it again.");
    }
  }
}

}  // namespace vl_client
