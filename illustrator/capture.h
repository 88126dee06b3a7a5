// Artwork capture: rasterising a rectangle of the active document into a PNG file, within a
// pixel budget and a file-size budget, and reporting where it came from and at what resolution,
// so that results can be placed back over exactly the same spot at the right scale.
//
// Threads: the worker thread only (see connection.h); a capture blocks it for one or two
// rasterisations. Errors: the IllustratorError messages documented per function, plus those of
// get_app and _selection; every other failure (Illustrator's, a file-system error while
// creating the folder or reading the file size) passes out unchanged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <utility>

#include <nlohmann/json.hpp>

#include "illustrator/bounds.h"
#include "illustrator/connection.h"

namespace illustrator_com {

// What a capture returns. `width_px` and `height_px` are the captured size in points divided by
// 72 and multiplied by `ppi`, truncated: the pixel size of the file written at `ppi` (computed,
// not read from the file). `shrunk` is true when a budget lowered the resolution.
struct CaptureInfo {
  std::filesystem::path path;  // exactly as the caller gave it
  BoundsTuple bounds{};
  double width_pt = 0;
  double height_pt = 0;
  std::int64_t bytes = 0;  // the file's size after the capture
  std::int64_t width_px = 0;
  std::int64_t height_px = 0;
  int ppi = 0;
  bool shrunk = false;
  bool whole_document = false;  // capture_document only
};
// Keys in the order path, bounds, width_pt, height_pt, bytes, width_px, height_px, ppi, shrunk,
// and whole_document (true) only for a document capture.
nlohmann::ordered_json to_json(const CaptureInfo& info);

// What capture_marked returns: the artboard's rectangle and size, with the selection's rectangle.
struct MarkedCapture {
  std::filesystem::path path;
  BoundsTuple bounds{};         // the artboard
  BoundsTuple region_bounds{};  // the selection
  std::int64_t bytes = 0;
  std::int64_t width_px = 0;
  std::int64_t height_px = 0;
  int ppi = 0;
  bool shrunk = false;
};
nlohmann::ordered_json to_json(const MarkedCapture& info);

// The smallest rectangle holding every selected item (visible bounds, strokes and effects
// included). Everything the document shows inside it is captured, selected or not; the document
// is not changed. Messages: "No document is open in Illustrator.", "The selection has no area to
// capture.", "Illustrator did not write the capture file.". The output folder is created with
// its parents (the current folder when the path has none).
CaptureInfo capture_selection(const std::filesystem::path& out_path, int resolution = 300,
                              std::int64_t max_pixels = MAX_INPUT_PIXELS, std::int64_t max_bytes = MAX_INPUT_BYTES);

// The active artboard's rectangle, whatever is selected; art outside it is not captured.
// Messages: "No document is open in Illustrator.", "The artboard has no area to capture.",
// "Illustrator did not write the capture file.".
CaptureInfo capture_document(const std::filesystem::path& out_path, int resolution = 300,
                             std::int64_t max_pixels = MAX_INPUT_PIXELS, std::int64_t max_bytes = MAX_INPUT_BYTES);

// capture_selection with the default budgets: a clean tight crop of the selection.
CaptureInfo capture_region(const std::filesystem::path& out_path, int resolution = 300);

// The whole active artboard with a red frame drawn over the selection for the length of the
// capture; the frame is removed whatever happens. Messages: "No document is open in
// Illustrator.", "The selection has no area to mark.", "Illustrator did not write the marked
// capture.".
MarkedCapture capture_marked(const std::filesystem::path& out_path, int resolution = 300);

// Always fails with IllustratorError: the upscaled image is placed at the original size, so the
// document never needs resizing. Does not connect.
[[noreturn]] void resize_document(int width, int height);

// The union of the items' visible bounds, each edge taken separately (y up: top is a maximum,
// bottom a minimum). IllustratorError "Nothing selected." for no items.
Bounds _union_bounds(const vl_platform::automation::List& items);

// The highest resolution that keeps the rectangle within `max_pixels`: `resolution` itself when
// it fits (a total exactly at the budget fits) or the rectangle has no area, else
// resolution x sqrt(max_pixels / total) truncated, never below MIN_CAPTURE_PPI.
int _fit_resolution(const Bounds& bounds, int resolution, std::int64_t max_pixels);

// Rasterises `bounds` of `doc` to `out_path`, and once more at a lower resolution when the
// file is heavier than `max_bytes` (resolution x sqrt(max_bytes / size) x 0.95, not below the
// floor). No third pass: a second file still too heavy is kept. Answers the resolution of the
// last file written and whether a budget lowered it.
std::pair<int, bool> _capture_within_budget(const vl_platform::automation::Object& doc,
                                            const std::filesystem::path& out_path, const Bounds& bounds,
                                            int resolution, std::int64_t max_pixels = MAX_INPUT_PIXELS,
                                            std::int64_t max_bytes = MAX_INPUT_BYTES);

}  // namespace illustrator_com
