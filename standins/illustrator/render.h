// Rasterising a simulated document: what ImageCapture writes, and the overview picture that
// the scene-render command shows a person.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "standins/illustrator/scene.h"

namespace sim_illustrator {

// Pixels in rows from the top, four bytes each (red, green, blue, alpha; alpha not premultiplied).
struct Raster {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;

  std::uint8_t* at(int x, int y) { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
  const std::uint8_t* at(int x, int y) const { return &rgba[(static_cast<size_t>(y) * width + x) * 4]; }
};

struct CaptureSettings {
  int ppi = 72;
  bool antialias = true;
  bool transparent = true;  // false: a white background
};

// The pixel size of a capture of `clip` at `ppi`: the size in points divided by 72 and
// multiplied by the resolution, truncated, and at least one pixel.
std::pair<int, int> capture_size(const Rect& clip, int ppi);

// Renders every item of the document that falls inside `clip` (page coordinates); images of
// placed items are read from their files, relative paths against `base`.
Raster render_region(const Document& doc, const Rect& clip, const CaptureSettings& settings,
                     const std::filesystem::path& base);

// The overview of a document: a grey pasteboard, the artboards in white with an outline, the
// items and placed images, and a blue frame around each selected item. The region shown holds
// the artboards and every item with a margin; `ppi` 0 chooses a resolution that makes the
// longer side about 1000 pixels.
Raster render_overview(const Document& doc, const std::filesystem::path& base, int ppi = 0);

// PNG files, through stb and zlib. write_png throws std::runtime_error when the file cannot be
// written; read_image answers an empty raster when the file is missing or not an image.
void write_png(const Raster& raster, const std::filesystem::path& file);
Raster read_image(const std::filesystem::path& file);
// The pixel size of an image file without decoding it; {0, 0} when it is not an image.
std::pair<int, int> image_size(const std::filesystem::path& file);

}  // namespace sim_illustrator
