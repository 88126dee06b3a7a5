// The rules of the billed run: the price quote's arithmetic, one-decimal texts, the vectorize
// budget, the reduced-capture line, layer file names and the quote wait's test-only setting.

#include "engine/run_rules.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "engine/command_line.h"
#include "platform/paths.h"
#include "text/ascii.h"

namespace vl_cep_engine {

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

}  // namespace vl_cep_engine
