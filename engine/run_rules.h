// The rules of the billed run that need no Illustrator, no web service and no Api: the price
// quote of actions priced by output size, the wait for its answer, the upload budget of
// vectorize actions, the line said for a reduced capture and the file names of a run's layers.
//
// Price quote: a run job of an action priced by size publishes a PriceQuote (records.h) for
// poll() to show and waits for the panel's answer_quote. Without a yes within QUOTE_WAIT the job
// ends as cancelled before anything is sent to the web service.
//
// Test-only setting: the quote wait can be shortened through the environment, so that the
// black-box tests can watch an unanswered quote end without waiting ten minutes. The panel
// never sets it.
//   VL_ENGINE_TEST_QUOTE_WAIT_MS    the quote wait in milliseconds
// A value that is missing, not a whole number or not positive leaves the real wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/value.h"

namespace vl_cep_engine {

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

// QUOTE_WAIT, or the test-only setting above. Read once, by the engine's main at start-up.
std::chrono::milliseconds quote_wait_from_environment();

// The PriceQuote (records.h) of an output `capture_width` x `capture_height` pixels scaled by
// `scale_factor`. mp is the megapixels rounded to one decimal, a value exactly halfway going to
// the even tenth; blocks is at least 1, counted from the unrounded megapixels. Products beyond
// the 64-bit range stop at its bounds.
Value price_quote(std::int64_t capture_width, std::int64_t capture_height, std::int64_t scale_factor);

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

}  // namespace vl_cep_engine
