#include "illustrator/capture.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "illustrator/internal.h"
#include "text/path_utf8.h"

namespace illustrator_com {

namespace automation = vl_platform::automation;
using automation::List;
using automation::Object;
using automation::Value;

namespace {

nlohmann::ordered_json tuple_json(const BoundsTuple& b) { return nlohmann::ordered_json::array({b[0], b[1], b[2], b[3]}); }

// A size in points at `ppi`, in whole pixels (truncated toward zero).
std::int64_t pixels(double points, int ppi) {
  double px = std::trunc(points / 72.0 * ppi);
  if (!std::isfinite(px) || std::abs(px) > 9.0e18)
    throw automation::ConversionError("The captured size is not a finite number of pixels.");
  return static_cast<std::int64_t>(px);
}

std::int64_t size_on_disk(const std::filesystem::path& p) {
  return std::filesystem::exists(p) ? static_cast<std::int64_t>(std::filesystem::file_size(p)) : 0;
}

void make_folder_for(const std::filesystem::path& out_path) {
  std::filesystem::path folder = out_path.parent_path();
  if (!folder.empty()) std::filesystem::create_directories(folder);
}

Object open_document(const Object& app) {
  if (internal::document_count(app) == 0) throw IllustratorError(NO_DOCUMENT_MESSAGE);
  return app.get("ActiveDocument").as_object();
}

CaptureInfo record(const std::filesystem::path& out_path, const Bounds& b, int ppi, bool reduced) {
  CaptureInfo info;
  info.path = out_path;
  info.bounds = b.as_tuple();
  info.width_pt = b.width();
  info.height_pt = b.height();
  info.bytes = static_cast<std::int64_t>(std::filesystem::file_size(out_path));
  info.width_px = pixels(info.width_pt, ppi);
  info.height_px = pixels(info.height_pt, ppi);
  info.ppi = ppi;
  info.shrunk = reduced;
  return info;
}

}  // namespace

nlohmann::ordered_json to_json(const CaptureInfo& c) {
  nlohmann::ordered_json j;
  j["path"] = vl_text::utf8_of(c.path);
  j["bounds"] = tuple_json(c.bounds);
  j["width_pt"] = c.width_pt;
  j["height_pt"] = c.height_pt;
  j["bytes"] = c.bytes;
  j["width_px"] = c.width_px;
  j["height_px"] = c.height_px;
  j["ppi"] = c.ppi;
  j["shrunk"] = c.shrunk;
  if (c.whole_document) j["whole_document"] = true;
  return j;
}

nlohmann::ordered_json to_json(const MarkedCapture& c) {
  nlohmann::ordered_json j;
  j["path"] = vl_text::utf8_of(c.path);
  j["bounds"] = tuple_json(c.bounds);
  j["region_bounds"] = tuple_json(c.region_bounds);
  j["bytes"] = c.bytes;
  j["width_px"] = c.width_px;
  j["height_px"] = c.height_px;
  j["ppi"] = c.ppi;
  j["shrunk"] = c.shrunk;
  return j;
}

Bounds _union_bounds(const List& items) {
  std::optional<Bounds> u;
  for (const Value& item : items) {
    // Visible bounds include strokes and effects; geometric bounds would cut them off.
    Bounds b = Bounds::from_list(item.as_object().get("VisibleBounds"));
    if (!u) {
      u = b;
    } else {
      u->left = std::min(u->left, b.left);
      u->top = std::max(u->top, b.top);
      u->right = std::max(u->right, b.right);
      u->bottom = std::min(u->bottom, b.bottom);
    }
  }
  if (!u) throw IllustratorError("Nothing selected.");
  return *u;
}

int _fit_resolution(const Bounds& bounds, int resolution, std::int64_t max_pixels) {
  double w = bounds.width() / 72.0 * resolution;
  double h = bounds.height() / 72.0 * resolution;
  double total = w * h;
  if (std::isnan(total)) throw automation::ConversionError("The captured rectangle is not a finite size.");
  if (total <= static_cast<double>(max_pixels) || total <= 0) return resolution;
  double fitted = std::trunc(resolution * std::sqrt(static_cast<double>(max_pixels) / total));
  return std::max(MIN_CAPTURE_PPI, static_cast<int>(fitted));
}

std::pair<int, bool> _capture_within_budget(const Object& doc, const std::filesystem::path& out_path,
                                            const Bounds& bounds, int resolution, std::int64_t max_pixels,
                                            std::int64_t max_bytes) {
  VL_ASSERT_AUTOMATION_THREAD();
  int used = _fit_resolution(bounds, resolution, max_pixels);
  bool reduced = used != resolution;
  const std::string target = internal::path_for_illustrator(out_path);
  const BoundsTuple clip = bounds.as_tuple();
  for (int pass = 1;; ++pass) {
    Object options = automation::create("Illustrator.ImageCaptureOptions");
    options.put("Resolution", used);
    options.put("AntiAliasing", true);
    options.put("Transparency", true);  // areas without art stay transparent
    // Illustrator replaces a file of that name; the second pass replaces the first's file.
    doc.call("ImageCapture", {target, List{clip[0], clip[1], clip[2], clip[3]}, options});
    std::int64_t size = size_on_disk(out_path);
    if (size <= max_bytes || size == 0 || used <= MIN_CAPTURE_PPI || pass == 2) break;
    // File size follows the pixel area, so the square root of the overshoot lands close to the
    // budget; 0.95 aims five per cent under it.
    double next = std::trunc(used * std::sqrt(static_cast<double>(max_bytes) / static_cast<double>(size)) * 0.95);
    used = std::max(MIN_CAPTURE_PPI, static_cast<int>(next));
    reduced = true;
  }
  return {used, reduced};
}

CaptureInfo capture_selection(const std::filesystem::path& out_path, int resolution, std::int64_t max_pixels,
                              std::int64_t max_bytes) {
  VL_ASSERT_AUTOMATION_THREAD();
  Object app = get_app();
  Object doc = open_document(app);
  Bounds b = _union_bounds(_selection(doc));
  if (b.width() <= 0 || b.height() <= 0) throw IllustratorError("The selection has no area to capture.");
  make_folder_for(out_path);
  auto [ppi, reduced] = _capture_within_budget(doc, out_path, b, resolution, max_pixels, max_bytes);
  if (!std::filesystem::exists(out_path)) throw IllustratorError("Illustrator did not write the capture file.");
  return record(out_path, b, ppi, reduced);
}

CaptureInfo capture_document(const std::filesystem::path& out_path, int resolution, std::int64_t max_pixels,
                             std::int64_t max_bytes) {
  VL_ASSERT_AUTOMATION_THREAD();
  Object app = get_app();
  Object doc = open_document(app);
  Bounds b = Bounds::from_list(internal::active_artboard(doc).get("ArtboardRect"));
  if (b.width() <= 0 || b.height() <= 0) throw IllustratorError("The artboard has no area to capture.");
  make_folder_for(out_path);
  auto [ppi, reduced] = _capture_within_budget(doc, out_path, b, resolution, max_pixels, max_bytes);
  if (!std::filesystem::exists(out_path)) throw IllustratorError("Illustrator did not write the capture file.");
  CaptureInfo info = record(out_path, b, ppi, reduced);
  info.whole_document = true;
  return info;
}

CaptureInfo capture_region(const std::filesystem::path& out_path, int resolution) {
  return capture_selection(out_path, resolution);
}

MarkedCapture capture_marked(const std::filesystem::path& out_path, int resolution) {
  VL_ASSERT_AUTOMATION_THREAD();
  Object app = get_app();
  Object doc = open_document(app);
  Bounds sel = _union_bounds(_selection(doc));
  if (sel.width() <= 0 || sel.height() <= 0) throw IllustratorError("The selection has no area to mark.");
  Bounds full = Bounds::from_list(internal::active_artboard(doc).get("ArtboardRect"));
  make_folder_for(out_path);

  std::optional<Object> marker;
  auto remove_marker = [&] {
    if (!marker) return;
    try {
      marker->call("Delete");
    } catch (...) {
      // The capture's own outcome matters more than a frame that would not go.
    }
  };
  std::pair<int, bool> result;
  try {
    marker = doc.get("PathItems").as_object().call("Rectangle", {sel.top, sel.left, sel.width(), sel.height()}).as_object();
    marker->put("filled", false);
    marker->put("stroked", true);
    Object red = automation::create("Illustrator.RGBColor");
    red.put("Red", 255);
    red.put("Green", 0);
    red.put("Blue", 0);
    marker->put("strokeColor", red);
    // 4 points, or 2 % of the selection's shorter side when that is more.
    marker->put("strokeWidth", std::max(4.0, 0.02 * std::min(sel.width(), sel.height())));
    result = _capture_within_budget(doc, out_path, full, resolution);
  } catch (...) {
    remove_marker();
    throw;
  }
  remove_marker();

  if (!std::filesystem::exists(out_path)) throw IllustratorError("Illustrator did not write the marked capture.");
  MarkedCapture m;
  m.path = out_path;
  m.bounds = full.as_tuple();
  m.region_bounds = sel.as_tuple();
  m.bytes = static_cast<std::int64_t>(std::filesystem::file_size(out_path));
  m.width_px = pixels(full.width(), result.first);
  m.height_px = pixels(full.height(), result.first);
  m.ppi = result.first;
  m.shrunk = result.second;
  return m;
}

void resize_document(int, int) {
  throw IllustratorError(
      "Illustrator does not need a document resize \xE2\x80\x94 the upscaled image is placed at the original size "
      "with four times the detail.");
}

}  // namespace illustrator_com
