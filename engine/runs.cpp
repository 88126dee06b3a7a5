// The runs side of the Api: run, answer_quote, the price quote's wait and the billed run job.
//
// A run job, on the worker thread, captures the selection (or the whole active artboard) into
// "<id>-<stamp>-input.png" in the results folder, asks the user to confirm a price first when the
// action is priced by output size, runs the action on the web service, writes the results beside
// the capture ("<id>-<stamp>-result.png", "<id>-<stamp>-result.svg" or one
// "<id>-<stamp>-<NN>.png" per layer) and places them over the art they came from, acknowledges
// a recoverable run, refreshes the balance and finishes with a RunResult. It deletes none of
// its files, whatever its end: placed images stay linked to them. Its stamp is reserved for the
// action id before the capture is written (result_files.h), so a run begun in the same second
// as another of the action takes "<stamp>-2" and never writes over the other's files.
//
// The price quote, its wait and the other rules of a run that need no Api are in run_rules.h.

#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/api.h"
#include "engine/dispatch.h"
#include "engine/params.h"
#include "engine/result_files.h"
#include "engine/run_rules.h"
#include "illustrator/capture.h"
#include "illustrator/layers.h"
#include "illustrator/place.h"
#include "upscaler/sizes.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {

namespace fs = std::filesystem;

// ---- run ----

Value Api::run(const Value& kind, const Value& params) {
  // Everything is resolved here, on the request thread, so that a refusal queues nothing.
  RunRequest request = resolve_run(kind, params);
  // Copied first because the request is moved into the job in the same call. The order in which
  // arguments are evaluated is not fixed, so reading the label there could find it already
  // emptied.
  const std::string label = request.action.label;
  return _submit(label, [this, request = std::move(request)] {
    return _run_action(request.action, request.ppi, request.reveal, request.whole);
  });
}

// Result pixels per captured pixel: a capture 1000 wide that comes back 4000 wide gives 4.0. A
// zero width on either side gives 1.0, which also avoids a division by zero.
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
