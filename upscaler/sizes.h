// Questions about sizes that are answered before anything heavy runs: a PNG file's pixel size
// from its header, whether an upscale of a given size is sane, and which tile size to propose.
//
// Sizes and factors are 64-bit, and the products are formed so that no size a PNG can declare
// (up to 2^32 - 1 on a side) at any factor can overflow. None of these functions fails for
// sizes of zero or below, and none keeps state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace local_upscale {

// The (width, height) in pixels from a PNG file's header, without decoding the image; (0, 0)
// when the file cannot be read (missing, a folder, no access), is shorter than 24 bytes, or
// does not begin with the PNG signature. Reads at most 24 bytes, whatever the image's size.
std::pair<std::int64_t, std::int64_t> png_size(const std::filesystem::path& path);

// "" when an upscale of a width x height input by `scale` may run; otherwise one sentence for
// the user naming the sizes and, where one exists, a smaller factor that would work. The output
// edge is held to MAX_EDGE_PX only when `photoshop` is true; the output megapixels are always
// held to SAFE_OUTPUT_MP. A width or height of 0 or less is nothing to judge and answers "".
std::string preflight(std::int64_t width, std::int64_t height, std::int64_t scale, bool photoshop);

// A tile size for the offline engine: 128 above SAFE_OUTPUT_MP / 2 output megapixels, 256 above
// TILE_THRESHOLD_MP, otherwise 0, which leaves the choice to the offline engine. A width or
// height of 0 or less answers 0.
int suggest_tile(std::int64_t width, std::int64_t height, std::int64_t scale);

}  // namespace local_upscale
