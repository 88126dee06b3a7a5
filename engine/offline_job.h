// The offline upscale's job: an upscale of the selection or the whole artboard on the local GPU,
// through the offline upscaler, placed back over the captured art at its enlarged size. No
// request goes to the web service and no credits are spent.
//
// What the job is made of, none of which needs the Api: its options as read from the panel's
// parameters, its label, what it needs from the Illustrator bridge, and its body.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "engine/value.h"
#include "illustrator/capture.h"
#include "illustrator/place.h"

namespace vl_cep_engine {

// The options of one offline upscale, built from the panel's `params` and handed to the job
// unchanged. `scale` and `fmt` hold what the run really uses (see offline_options), so that the
// file name, the label and the placed size all agree with the image the offline engine writes.
struct OfflineOptions {
  std::string model;
  int scale = 4;
  std::string fmt;
  bool tta = false;
  std::int64_t tile = 0;  // pixels; 0 = none chosen
  bool whole = true;      // the whole active artboard rather than the selection

  bool operator==(const OfflineOptions&) const = default;
};

// The options from `params` (an object; not-set values take the offline upscaler's defaults).
// `scale` and `tile` go through the panel's integer conversion, here with true counting as 1,
// which throws RequestRefused for a value that does not convert; then `scale` becomes a factor the offline engine accepts and
// `fmt` a format it writes, by the offline upscaler's own rules (a factor of 5 runs, is named and
// is placed as 4x; "TIFF" or a text holding a path becomes "png"). `whole` is on while its key is
// absent.
OfflineOptions offline_options(const Value& params);

// The label of the job: "Offline upscale 4x - no credits".
std::string offline_label(const OfflineOptions& options);

// What the offline job needs from the Illustrator bridge: capturing into a file at a resolution
// (the whole active artboard or the selection, with the bridge's default budgets), and placing
// a file over a captured rectangle. Tests replace them where a capture of a given size matters.
struct OfflineBridge {
  std::function<illustrator_com::CaptureInfo(const std::filesystem::path& file, int ppi, bool whole)>
      capture;
  std::function<void(const std::filesystem::path& file, const illustrator_com::BoundsTuple& bounds,
                     const illustrator_com::PlaceOptions& options)>
      place;
};

// The bridge's own capture_document, capture_selection and place_image.
OfflineBridge illustrator_bridge();

// The offline job's body (Api::_run_local): in `results`, captures the art into
// "offline-upscale-<stamp>-input.png", refuses an output past the upscaler's size limit with
// its LocalUpscaleError, runs the offline engine into "offline-upscale-<stamp>-<scale>x.<fmt>",
// places that file over the captured art at `scale` times the captured size, and answers the
// RunResult (records.h). Every line for the user goes through `say`. The
// stamp is that of `started`, the moment the job began, as reserved before the capture
// (result_files.h): another run of that second makes it "<stamp>-2", and so on.
Value run_offline_job(const std::function<void(std::string_view)>& say,
                      const std::filesystem::path& results, const OfflineOptions& opts, int ppi,
                      bool reveal, const OfflineBridge& bridge = illustrator_bridge(),
                      std::time_t started = std::time(nullptr));

}  // namespace vl_cep_engine
