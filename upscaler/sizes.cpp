#include "upscaler/sizes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>

#include "upscaler/install.h"

namespace local_upscale {

namespace {

using Wide = __int128;

// A 128-bit integer in decimal, without separators.
std::string decimal(Wide value) {
  bool negative = value < 0;
  unsigned __int128 magnitude =
      negative ? static_cast<unsigned __int128>(-(value + 1)) + 1 : static_cast<unsigned __int128>(value);
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(magnitude % 10));
    magnitude /= 10;
  } while (magnitude != 0);
  if (negative) digits += '-';
  return std::string(digits.rbegin(), digits.rend());
}

// Inserts a comma before every group of three digits from the right: 25600 reads 25,600.
std::string with_thousands(std::string digits) {
  std::size_t first = digits.empty() || digits[0] != '-' ? 0 : 1;
  for (std::size_t i = digits.size(); i > first + 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

// The output's size in pixels. The product is exact in 128 bits whenever both output edges are
// below 2^63 pixels, which holds for every size a PNG can declare at any sane factor; beyond that
// only absurd factors remain, for which a long double is close enough.
class OutputPixels {
 public:
  OutputPixels(Wide out_w, Wide out_h) {
    const Wide edge = static_cast<Wide>(1) << 63;
    exact_ = out_w > -edge && out_w < edge && out_h > -edge && out_h < edge;
    if (exact_) pixels_ = out_w * out_h;
    approx_ = static_cast<long double>(out_w) * static_cast<long double>(out_h);
  }

  // Strictly more than `limit` pixels.
  bool above(std::int64_t limit) const { return exact_ ? pixels_ > limit : approx_ > limit; }

  // The megapixels rounded to a whole number, halves to the even neighbour, in decimal.
  std::string rounded_megapixels() const {
    if (!exact_) {
      char buffer[6000];
      auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, std::nearbyint(approx_ / 1e6L),
                                     std::chars_format::fixed, 0);
      return ec == std::errc() ? std::string(buffer, end) : "0";
    }
    Wide whole = pixels_ / 1000000;
    Wide rest = pixels_ % 1000000;
    if (rest > 500000 || (rest == 500000 && whole % 2 != 0)) ++whole;
    return decimal(whole);
  }

 private:
  bool exact_ = true;
  Wide pixels_ = 0;
  long double approx_ = 0;
};

constexpr std::int64_t MEGA = 1000000;

}  // namespace

std::pair<std::int64_t, std::int64_t> png_size(const std::filesystem::path& path) {
  unsigned char head[24];
  std::ifstream in;
  in.open(path, std::ios::binary);
  if (!in) return {0, 0};
  in.read(reinterpret_cast<char*>(head), sizeof head);
  if (in.gcount() < static_cast<std::streamsize>(sizeof head)) return {0, 0};
  static const unsigned char signature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (!std::equal(signature, signature + 8, head)) return {0, 0};
  auto be32 = [&](int at) {
    return (static_cast<std::int64_t>(head[at]) << 24) | (head[at + 1] << 16) |
           (head[at + 2] << 8) | head[at + 3];
  };
  return {be32(16), be32(20)};
}

std::string preflight(std::int64_t width, std::int64_t height, std::int64_t scale, bool photoshop) {
  if (width <= 0 || height <= 0) return "";
  const Wide out_w = static_cast<Wide>(width) * scale;
  const Wide out_h = static_cast<Wide>(height) * scale;
  const OutputPixels out(out_w, out_h);
  const std::string size = std::to_string(width) + "x" + std::to_string(height) + " at " +
                           std::to_string(scale) + "x";
  const std::string out_size = decimal(out_w) + "x" + decimal(out_h);

  if (photoshop && std::max(out_w, out_h) > MAX_EDGE_PX) {
    std::int64_t allowed = std::max<std::int64_t>(1, MAX_EDGE_PX / std::max(width, height));
    std::string hint = allowed >= 2 ? std::string(" ").append(std::to_string(allowed)).append("x fits.")
                                    : " Upscale a selection instead of the whole document.";
    return size + " would be " + out_size + ", and Photoshop cannot hold a document past " +
           with_thousands(std::to_string(MAX_EDGE_PX)) + " px on a side." + hint;
  }

  if (out.above(SAFE_OUTPUT_MP * MEGA)) {
    long double input_px = static_cast<long double>(width) * static_cast<long double>(height);
    long double root = std::sqrt(static_cast<long double>(SAFE_OUTPUT_MP) * 1e6L / input_px);
    std::int64_t allowed = std::max<std::int64_t>(1, static_cast<std::int64_t>(root));
    std::string hint;
    if (allowed >= 2) {
      hint.append(" ").append(std::to_string(allowed)).append("x is the most this image can take.");
    }
    std::string shown_mp = with_thousands(out.rounded_megapixels());
    return size + " is " + shown_mp + " megapixels (" + out_size +
           "). That is past what the upscaler can allocate." + hint;
  }
  return "";
}

int suggest_tile(std::int64_t width, std::int64_t height, std::int64_t scale) {
  if (width <= 0 || height <= 0) return 0;
  const OutputPixels out(static_cast<Wide>(width) * scale, static_cast<Wide>(height) * scale);
  if (out.above(SAFE_OUTPUT_MP * MEGA / 2)) return 128;
  if (out.above(TILE_THRESHOLD_MP * MEGA)) return 256;
  return 0;
}

}  // namespace local_upscale
