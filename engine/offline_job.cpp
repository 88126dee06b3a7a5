// The offline upscale's job: its options, label, bridge and body.

#include "engine/offline_job.h"

#include <filesystem>

#include "engine/params.h"
#include "engine/result_files.h"
#include "upscaler/local_upscale.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {

namespace fs = std::filesystem;

OfflineOptions offline_options(const Value& params) {
  OfflineOptions o;
  o.model = is_set(params, "model") ? as_text(params["model"]) : std::string(local_upscale::DEFAULT_MODEL);
  o.scale = local_upscale::normalize_scale(
      static_cast<double>(int_param(params, "scale", local_upscale::DEFAULT_SCALE, Booleans::counted)));
  o.fmt = local_upscale::normalize_format(
      is_set(params, "fmt") ? as_text(params["fmt"]) : std::string(local_upscale::DEFAULT_FORMAT));
  o.tta = is_set(params, "tta");
  o.tile = int_param(params, "tile", 0, Booleans::counted);
  o.whole = switch_default_on(params, "whole");
  return o;
}

std::string offline_label(const OfflineOptions& options) {
  return "Offline upscale " + std::to_string(options.scale) + "x - no credits";
}

OfflineBridge illustrator_bridge() {
  OfflineBridge bridge;
  bridge.capture = [](const fs::path& file, int ppi, bool whole) {
    return whole ? illustrator_com::capture_document(file, ppi)
                 : illustrator_com::capture_selection(file, ppi);
  };
  bridge.place = [](const fs::path& file, const illustrator_com::BoundsTuple& bounds,
                    const illustrator_com::PlaceOptions& options) {
    illustrator_com::place_image(file, bounds, options);
  };
  return bridge;
}

Value run_offline_job(const std::function<void(std::string_view)>& say, const fs::path& results,
                      const OfflineOptions& opts, int ppi, bool reveal, const OfflineBridge& bridge,
                      std::time_t started) {
  fs::create_directories(results);
  const std::string stamp = reserve_run_stamp(results, offline_run_kind(), started);
  const std::string scale = std::to_string(opts.scale);
  const fs::path input = results / vl_text::path_from_utf8("offline-upscale-" + stamp + "-input.png");
  const fs::path output =
      results / vl_text::path_from_utf8("offline-upscale-" + stamp + "-" + scale + "x." + opts.fmt);

  say(std::string("Capturing ") + (opts.whole ? "the whole document" : "the selection") +
      "\xE2\x80\xA6");
  const illustrator_com::CaptureInfo capture = bridge.capture(input, ppi, opts.whole);

  auto [w, h] = local_upscale::png_size(input);
  if (std::string refusal = local_upscale::preflight(w, h, opts.scale, false); !refusal.empty()) {
    throw local_upscale::LocalUpscaleError(refusal);
  }
  std::int64_t tile = opts.tile;
  if (tile == 0) {
    tile = local_upscale::suggest_tile(w, h, opts.scale);
    if (tile != 0) say("Large canvas - tiling at " + std::to_string(tile) + "px.");
  }
  if (w != 0 && h != 0) {
    say("Source " + std::to_string(w) + "x" + std::to_string(h) + " \xE2\x86\x92 " +
         std::to_string(w * opts.scale) + "x" + std::to_string(h * opts.scale));
  }

  local_upscale::UpscaleOptions run;
  run.model = opts.model;
  run.scale = opts.scale;
  run.fmt = opts.fmt;
  run.tta = opts.tta;
  run.tile = tile;
  // One line per new whole percentage: the offline engine prints many per percent.
  int last = -1;
  run.on_progress = [&say, &last](int percent) {
    if (percent == last) return;
    last = percent;
    say("Upscaling\xE2\x80\xA6 " + std::to_string(percent) + "%");
  };
  local_upscale::upscale(input, output, run);

  say("Placing the result back\xE2\x80\xA6");
  illustrator_com::PlaceOptions place;
  place.name = "VL Offline " + scale + "x";
  place.scale = static_cast<double>(opts.scale);
  place.reveal_all = reveal;
  bridge.place(output, capture.bounds, place);
  say("Done. Saved: " + vl_text::utf8_of(output));

  Value result;
  result["files"] = Value::array({vl_text::utf8_of(output)});
  result["layers"] = 0;
  return result;
}

}  // namespace vl_cep_engine
