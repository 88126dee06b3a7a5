// The billed run: what `run` queues, the price quote of actions priced by output size, and the
// pieces of the run job that need no Illustrator and no web service.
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
// Price quote: the job publishes a PriceQuote for poll() to show and waits for the panel's
// answer_quote. Without a yes within QUOTE_WAIT the job ends as cancelled before anything is
// sent to the web service.
//
// Test-only setting: the quote wait can be shortened through the environment, so that the
// black-box tests can watch an unanswered quote end without waiting ten minutes. The panel
// never sets it.
//   VL_ENGINE_TEST_QUOTE_WAIT_MS    the quote wait in milliseconds
// A value that is missing, not a whole number or not positive leaves the real wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "engine/run_request.h"
#include "engine/value.h"
#include "illustrator/capture.h"
#include "service/client.h"

namespace vl_cep_engine {

class Api;

// Megapixels of output per billing block, and credits per block, of actions priced by size.
inline constexpr std::int64_t TOPAZ_MP_PER_BLOCK = 24;
inline constexpr std::int64_t TOPAZ_CR_PER_BLOCK = 9;

// How long a job waits for the answer to its price quote.
inline constexpr std::chrono::milliseconds QUOTE_WAIT{600'000};

// The upload budget of vectorize actions, whose operation type contains "vectorize" in any
// letter case: at most this many pixels and bytes (4.6 MiB, rounded down). Every other action
// gets the Illustrator bridge's larger defaults.
inline constexpr std::int64_t VECTORIZE_MAX_PIXELS = 4'000'000;
inline constexpr std::int64_t VECTORIZE_MAX_BYTES = 4'823'449;

// QUOTE_WAIT, or the test-only setting above.
std::chrono::milliseconds quote_wait_from_environment();

// The PriceQuote of an output `capture_width` x `capture_height` pixels scaled by
// `scale_factor`, keys in order: w, h, mp (megapixels rounded to one decimal, a value exactly
// halfway going to the even tenth), blocks (at least 1, from the unrounded megapixels), cr,
// scale, mpPerBlock, crPerBlock. Products beyond the 64-bit range stop at its bounds.
Record price_quote(std::int64_t capture_width, std::int64_t capture_height, std::int64_t scale_factor);

// `x` rounded to one decimal: the tenth nearest to the exact value of `x`, the even one of two
// equally near (12.25 gives 12.2, while 0.15, stored as slightly less, gives 0.1). As text in
// fixed-point form ("4.6", "0.0") and as the number that text reads as.
std::string one_decimal_text(double x);
double one_decimal(double x);

// True when the operation type asks for the vectorize upload budget.
bool uses_vectorize_budget(const std::string& operation_type);

// The line said when a budget lowered the capture's resolution: "Capture reduced to <w>x<h>
// (<size in MiB, one decimal> MB) to stay under the upload limit."
std::string reduced_capture_line(std::int64_t width_px, std::int64_t height_px, std::int64_t bytes);

// The file name of layer `index` (from 0) of a run: "<id>-<stamp>-" and the index written with
// at least two digits, ".png".
std::string layer_file_name(const std::string& id, const std::string& stamp, std::size_t index);

// What the run and font jobs ask of the web service, one function per call. The engine's own
// (for_api) call the Api's client and refresh_account(); unit tests give their own where the
// service must fail in a way that cannot be arranged through a real exchange. Every function is
// called on the worker thread only.
struct JobService {
  // Uploads the capture with the action's prompt, operation type, tool id, provider, model and
  // options, follows the job to its end and answers the finished payload.
  std::function<vl_client::JobPayload(const std::filesystem::path& capture, const ActionSpec& action,
                                      const vl_client::StatusFn& on_status)>
      run_action;
  // Writes one result (the payload's result or a layer's image) to `out`.
  std::function<void(const std::string& result, const std::filesystem::path& out)> save_result;
  // Acknowledges a recoverable run; nothing for an empty id, and never fails for the service.
  std::function<void(const std::string& recovery_id)> ack_recovery;
  // Uploads the picture of lettering, follows the font job and downloads the font.
  std::function<vl_client::FontResult(const std::filesystem::path& image, const vl_client::StatusFn& on_status)>
      generate_font;
  // The closing balance refresh: the answer of Api::refresh_account().
  std::function<Value()> refresh_account;

  static JobService for_api(Api& api);
};

}  // namespace vl_cep_engine
