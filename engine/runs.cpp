// The runs side of the Api: run, answer_quote, the price quote and the billed run job.

#include "engine/runs.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "engine/api.h"
#include "engine/command_line.h"
#include "engine/dispatch.h"
#include "engine/params.h"
#include "engine/result_files.h"
#include "illustrator/capture.h"
#include "illustrator/layers.h"
#include "illustrator/place.h"
#include "platform/paths.h"
#include "text/ascii.h"
#include "upscaler/sizes.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// a x b, stopping at the 64-bit bounds instead of overflowing.
std::int64_t saturating_product(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) == (b < 0) ? kMax : kMin;
}

}  // namespace

std::chrono::milliseconds quote_wait_from_environment() {
  auto text = vl_platform::paths::env_text("VL_ENGINE_TEST_QUOTE_WAIT_MS");
  if (!text) return QUOTE_WAIT;
  auto value = parse_whole_number(*text);
  if (!value || *value <= 0) return QUOTE_WAIT;
  return std::chrono::milliseconds(*value);
}

std::string one_decimal_text(double x) {
  // to_chars with a precision converts the exact binary value and breaks exact ties toward the
  // even digit, on every platform the engine is built for (the same library code everywhere).
  char buffer[400];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, x, std::chars_format::fixed, 1);
  if (error != std::errc()) return "0.0";
  return std::string(buffer, end);
}

double one_decimal(double x) {
  std::string text = one_decimal_text(x);
  double out = 0;
  std::from_chars(text.data(), text.data() + text.size(), out);
  return out;
}

Value price_quote(std::int64_t capture_width, std::int64_t capture_height, std::int64_t scale_factor) {
  const std::int64_t w = saturating_product(capture_width, scale_factor);
  const std::int64_t h = saturating_product(capture_height, scale_factor);
  std::int64_t pixels = 0;
  // The exact pixel count divided once, as long as it fits; a product beyond the 64-bit range
  // is formed in floating point.
  const double mp = __builtin_mul_overflow(w, h, &pixels)
                        ? static_cast<double>(w) * static_cast<double>(h) / 1'000'000.0
                        : static_cast<double>(pixels) / 1'000'000.0;
  const double per_block = std::ceil(mp / static_cast<double>(TOPAZ_MP_PER_BLOCK));
  const std::int64_t blocks =
      per_block >= 9.0e18 ? kMax / TOPAZ_CR_PER_BLOCK : std::max<std::int64_t>(1, static_cast<std::int64_t>(per_block));
  Value quote;
  quote["w"] = w;
  quote["h"] = h;
  quote["mp"] = one_decimal(mp);
  quote["blocks"] = blocks;
  quote["cr"] = saturating_product(blocks, TOPAZ_CR_PER_BLOCK);
  quote["scale"] = scale_factor;
  quote["mpPerBlock"] = TOPAZ_MP_PER_BLOCK;
  quote["crPerBlock"] = TOPAZ_CR_PER_BLOCK;
  return quote;
}

bool uses_vectorize_budget(const std::string& operation_type) {
  return vl_text::ascii_lower(operation_type).find("vectorize") != std::string::npos;
}

std::string reduced_capture_line(std::int64_t width_px, std::int64_t height_px, std::int64_t bytes) {
  return "Capture reduced to " + std::to_string(width_px) + "x" + std::to_string(height_px) + " (" +
         one_decimal_text(static_cast<double>(bytes) / 1048576.0) + " MB) to stay under the upload limit.";
}

std::string layer_file_name(const std::string& id, const std::string& stamp, std::size_t index) {
  std::string number = std::to_string(index);
  if (number.size() < 2) number.insert(0, 2 - number.size(), '0');
  return id + "-" + stamp + "-" + number + ".png";
}

// ---- run ----

Value Api::run(const Value& kind, const Value& params) {
  // Everything is resolved here, on the request thread, so that a refusal queues nothing.
  RunRequest request = resolve_run(kind, params);
  const std::string label = request.action.label;
  return _submit(label, [this, request = std::move(request)] {
    return _run_action(request.action, request.ppi, request.reveal, request.whole);
  });
}

double Api::_place_scale(const illustrator_com::CaptureInfo& info, const fs::path& image_path) {
  const std::int64_t captured = info.width_px;
  const std::int64_t width = local_upscale::png_size(image_path).first;
  if (captured == 0 || width == 0) return 1.0;
  return static_cast<double>(width) / static_cast<double>(captured);
}

// ---- The billed run job ----

Value Api::_run_action(const ActionSpec& action, int ppi, bool reveal, bool whole) {
  const fs::path results = files().result_dir;
  fs::create_directories(results);
  const std::string stamp = reserve_run_stamp(results, RunKind{action.id, ""}, _seams.stamp_clock());
  const std::string base = action.id + "-" + stamp;
  const fs::path capture = results / vl_text::path_from_utf8(base + "-input.png");
  const vl_client::StatusFn say = [this](const std::string& line) { _say(line); };

  _say("Capturing from Illustrator\u2026");
  const bool small_budget = uses_vectorize_budget(action.operation_type);
  const std::int64_t max_pixels = small_budget ? VECTORIZE_MAX_PIXELS : illustrator_com::MAX_INPUT_PIXELS;
  const std::int64_t max_bytes = small_budget ? VECTORIZE_MAX_BYTES : illustrator_com::MAX_INPUT_BYTES;
  const illustrator_com::CaptureInfo info =
      whole ? illustrator_com::capture_document(capture, ppi, max_pixels, max_bytes)
            : illustrator_com::capture_selection(capture, ppi, max_pixels, max_bytes);
  if (info.shrunk) _say(reduced_capture_line(info.width_px, info.height_px, info.bytes));

  // Nothing has reached the web service yet: a declined price costs nothing.
  if (action.auto_quote && !_confirm_price(capture, action)) {
    Value cancelled;
    cancelled["cancelled"] = true;
    return cancelled;
  }

  _say("Running the action\u2026");
  const vl_client::JobPayload payload = _seams.job_service->run_action(capture, action, say);

  // Files are listed as they are written, so that the result names each file that exists.
  Value written = Value::array();
  const std::size_t n = payload.layers.size();
  if (n > 0) {
    // Layers take precedence over the action's result kind.
    for (std::size_t i = 0; i < n; ++i) {
      const vl_client::LayerEntry& layer = payload.layers[i];
      _say("Placing layer " + std::to_string(i + 1) + " of " + std::to_string(n) + "\u2026");
      const fs::path file = results / vl_text::path_from_utf8(layer_file_name(action.id, stamp, i));
      _seams.job_service->save_result(layer.image, file);
      written.push_back(vl_text::utf8_of(file));
      illustrator_com::PlaceOptions place;
      place.name = layer.name;
      // Only the top layer is revealed, so the stack is shown once, whole.
      place.reveal_all = reveal && i == n - 1;
      illustrator_com::BoundsTuple rect = info.bounds;
      place.scale = _place_scale(info, file);
      if (auto box = illustrator_com::layer_bounds_for(info.bounds, layer.boundingBox)) {
        rect = *box;
        place.scale = 1.0;
      }
      illustrator_com::place_image(file, rect, place);
    }
  } else if (action.result.value_or("image") == "svg") {
    _say("Saving the vector result\u2026");
    const fs::path file = results / vl_text::path_from_utf8(base + "-result.svg");
    _seams.job_service->save_result(payload.result, file);
    written.push_back(vl_text::utf8_of(file));
    _say("Placing the vector result\u2026");
    illustrator_com::PlaceOptions place;
    place.name = "VL " + action.label;
    place.reveal_all = reveal;
    illustrator_com::place_image(file, info.bounds, place);
  } else {
    _say("Placing the result back\u2026");
    const fs::path file = results / vl_text::path_from_utf8(base + "-result.png");
    _seams.job_service->save_result(payload.result, file);
    written.push_back(vl_text::utf8_of(file));
    illustrator_com::PlaceOptions place;
    place.name = "VL " + action.label;
    place.reveal_all = reveal;
    place.scale = _place_scale(info, file);
    illustrator_com::place_image(file, info.bounds, place);
  }

  // Delivered: only now may the service stop listing the run as recoverable.
  _seams.job_service->ack_recovery(payload.recovery_id);
  const Value refreshed = _refresh_after_job();

  if (n > 0) {
    _say("Done. " + std::to_string(n) + " layers placed - save the document to keep them.");
  } else {
    _say("Done. Result placed. Saved: " + (written.empty() ? std::string() : written.back().get<std::string>()));
  }
  Value result;
  result["layers"] = n;
  result["files"] = std::move(written);
  result["account"] = refreshed.is_object() && refreshed.contains("account") ? refreshed["account"] : Value();
  return result;
}

// ---- The price quote ----

bool Api::_confirm_price(const std::filesystem::path& capture, const ActionSpec& action) {
  // The size of the file actually written, not the size asked for.
  const auto [cw, ch] = local_upscale::png_size(capture);
  std::int64_t scale = 2;
  if (action.options && action.options->is_object() && action.options->contains("topazScaleFactor")) {
    scale = to_int((*action.options)["topazScaleFactor"], "topazScaleFactor");
  }
  Value quote = price_quote(cw, ch, scale);
  const std::int64_t credits = quote["cr"].get<std::int64_t>();

  // An answer given before this quote was published cannot confirm it.
  _board.publish_quote(std::move(quote));
  _say("Waiting for you to confirm " + std::to_string(credits) + " CR\u2026");

  const bool confirmed = _board.await_answer(_seams.quote_wait);
  // Decided: the quote goes before anything acts on the answer, so no finished or cancelled
  // job leaves one behind.
  _board.withdraw_quote();
  if (!confirmed) _say("Cancelled - no credits used.");
  return confirmed;
}

Value Api::answer_quote(const Value& ok) {
  _board.answer_quote(is_set(ok));
  Value answer;
  answer["ok"] = true;
  return answer;
}

void register_runs_methods(MethodTable& table) {
  table.add({"run", Access::signed_in, {required("kind"), with_default("params", nullptr)},
             [](Api& api, Args& a) { return api.run(a[0], a[1]); }});
  table.add({"answer_quote", Access::open, {with_default("ok", false)},
             [](Api& api, Args& a) { return api.answer_quote(a[0]); }});
}

}  // namespace vl_cep_engine
