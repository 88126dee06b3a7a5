// The PNG size reader, the engine's one reader of image sizes (captures, results, the offline
// upscaler's input), with the preflight check and the tile choice that use its answer.
//
// The input's bytes, but for its last nine, are a file: png_size must answer the big-endian
// width and height of bytes 16 to 23 when the file has at least 24 bytes and begins with the
// PNG signature, else (0, 0). The last nine bytes give the factor (1 to 2^31) and whether the
// Photoshop edge limit applies. Then:
// - preflight answers "" for an unknown size; otherwise "" exactly when the output is within
//   the edge limit (when it applies) and SAFE_OUTPUT_MP; a sentence is ASCII, begins with
//   "<w>x<h> at <scale>x ", names the output size, and any factor it proposes is below the one
//   asked for and fits;
// - suggest_tile answers 0, 256 or 128 exactly by the output's megapixels.
#include <cmath>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "upscaler/install.h"
#include "upscaler/sizes.h"

namespace {

using Wide = __int128;
using local_upscale::MAX_EDGE_PX;
using local_upscale::SAFE_OUTPUT_MP;
using local_upscale::TILE_THRESHOLD_MP;

std::pair<std::int64_t, std::int64_t> size_by_the_rules(std::string_view file) {
  static const char signature[] = "\x89PNG\r\n\x1a\n";
  if (file.size() < 24 || file.substr(0, 8) != std::string_view(signature, 8)) return {0, 0};
  auto be32 = [&](std::size_t at) {
    std::int64_t v = 0;
    for (std::size_t k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(file[at + k]);
    return v;
  };
  return {be32(16), be32(20)};
}

// The number that follows `marker` in `text`, or -1.
long long number_after(const std::string& text, const std::string& marker) {
  std::size_t at = text.find(marker);
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + marker.size());
}

void check_sizes(std::int64_t w, std::int64_t h, std::int64_t scale, bool photoshop) {
  const std::string sentence = local_upscale::preflight(w, h, scale, photoshop);
  const int tile = local_upscale::suggest_tile(w, h, scale);
  const std::string what = std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(scale) + "x" +
                           (photoshop ? " for Photoshop" : "") + ": " + sentence;
  if (w <= 0 || h <= 0) {
    VL_FUZZ_CHECK(sentence.empty() && tile == 0, what);
    return;
  }
  const Wide out_w = Wide(w) * scale, out_h = Wide(h) * scale;
  const Wide pixels = out_w * out_h;  // exact: both edges are below 2^63
  const bool edge_fires = photoshop && std::max(out_w, out_h) > MAX_EDGE_PX;
  const bool mp_fires = pixels > Wide(SAFE_OUTPUT_MP) * 1000000;

  VL_FUZZ_CHECK(vl_fuzz::is_ascii(sentence), what);
  VL_FUZZ_CHECK(sentence.empty() == !(edge_fires || mp_fires), what);
  const int expected_tile = pixels > Wide(SAFE_OUTPUT_MP) * 1000000 / 2  ? 128
                            : pixels > Wide(TILE_THRESHOLD_MP) * 1000000 ? 256
                                                                         : 0;
  VL_FUZZ_CHECK(tile == expected_tile, what + " tile " + std::to_string(tile));
  if (sentence.empty()) return;

  const std::string start = std::to_string(w) + "x" + std::to_string(h) + " at " + std::to_string(scale) + "x ";
  VL_FUZZ_CHECK(vl_fuzz::starts_with(sentence, start), what);
  auto decimal = [](Wide v) {
    std::string s;
    do {
      s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
      v /= 10;
    } while (v > 0);
    return s;
  };
  VL_FUZZ_CHECK(sentence.find(decimal(out_w) + "x" + decimal(out_h)) != std::string::npos, what);
  if (edge_fires) {
    VL_FUZZ_CHECK(sentence.find("Photoshop cannot hold a document past 30,000 px on a side.") != std::string::npos,
                  what);
    long long fits = number_after(sentence, "on a side. ");
    if (sentence.find("x fits.") != std::string::npos) {
      VL_FUZZ_CHECK(fits >= 2 && fits < scale, what);
      VL_FUZZ_CHECK(Wide(std::max(w, h)) * fits <= MAX_EDGE_PX, what);
      VL_FUZZ_CHECK(Wide(std::max(w, h)) * (fits + 1) > MAX_EDGE_PX, what);
    } else {
      VL_FUZZ_CHECK(vl_fuzz::starts_with(sentence.substr(sentence.find("on a side.") + 10),
                                         " Upscale a selection instead of the whole document."),
                    what);
      VL_FUZZ_CHECK(Wide(std::max(w, h)) * 2 > MAX_EDGE_PX, what);
    }
    return;
  }
  VL_FUZZ_CHECK(sentence.find(" megapixels (") != std::string::npos, what);
  VL_FUZZ_CHECK(sentence.find("). That is past what the upscaler can allocate.") != std::string::npos, what);
  const std::string most = "x is the most this image can take.";
  if (sentence.find(most) != std::string::npos) {
    long long k = number_after(sentence, "can allocate. ");
    VL_FUZZ_CHECK(k >= 2 && k < scale, what);
    VL_FUZZ_CHECK(Wide(w) * h * k * k <= Wide(SAFE_OUTPUT_MP) * 1000000, what);
    VL_FUZZ_CHECK(Wide(w) * h * (k + 1) * (k + 1) > Wide(SAFE_OUTPUT_MP) * 1000000, what);
  } else {
    VL_FUZZ_CHECK(vl_fuzz::starts_with(sentence.substr(sentence.size() - 1), "."), what);
    VL_FUZZ_CHECK(Wide(w) * h * 4 > Wide(SAFE_OUTPUT_MP) * 1000000, what);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::size_t tail = size < 9 ? size : 9;
  const std::string_view file(reinterpret_cast<const char*>(data), size - tail);
  std::uint64_t bits = 0;
  std::memcpy(&bits, data + size - tail, tail > 8 ? 8 : tail);
  const bool photoshop = tail == 9 && (data[size - 1] & 1);

  const auto path = vl_fuzz::scratch_folder() / "image.png";
  vl_fuzz::write_bytes(path, file);
  const auto size_read = local_upscale::png_size(path);
  VL_FUZZ_CHECK(size_read == size_by_the_rules(file), vl_fuzz::printable(file, 40));

  const std::int64_t scale = static_cast<std::int64_t>(bits % (std::uint64_t{1} << 31)) + 1;
  check_sizes(size_read.first, size_read.second, scale, photoshop);
  // Small factors are the ones the offline upscaler offers.
  check_sizes(size_read.first, size_read.second, static_cast<std::int64_t>(bits % 4) + 1, photoshop);
  return 0;
}
