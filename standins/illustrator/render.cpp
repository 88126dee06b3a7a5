#include "standins/illustrator/render.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>

#include "text/path_utf8.h"

namespace {

// stb writes its PNG data through zlib, which compresses faster and better than its own coder.
unsigned char* zlib_compress(unsigned char* data, int data_len, int* out_len, int quality) {
  uLongf bound = compressBound(static_cast<uLong>(data_len));
  auto* out = static_cast<unsigned char*>(std::malloc(bound));
  if (out == nullptr) return nullptr;
  int level = quality < 1 ? 1 : (quality > 9 ? 9 : quality);
  if (compress2(out, &bound, data, static_cast<uLong>(data_len), level) != Z_OK) {
    std::free(out);
    return nullptr;
  }
  *out_len = static_cast<int>(bound);
  return out;
}

}  // namespace

#define STBIW_ZLIB_COMPRESS zlib_compress
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STB_IMAGE_WRITE_STATIC
#define STBI_WRITE_NO_STDIO
#include <stb/stb_image_write.h>

#define STB_IMAGE_IMPLEMENTATION
#define STB_IMAGE_STATIC
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#include <stb/stb_image.h>

namespace sim_illustrator {

namespace {

struct Canvas {
  Raster& raster;
  double left, top;  // page coordinates of the raster's top-left corner
  double step;       // points per pixel
  bool antialias;
  const std::filesystem::path& base;
  std::map<std::string, Raster> images;
};

void blend(std::uint8_t* px, const Rgb& c, double alpha) {
  if (alpha <= 0) return;
  alpha = std::min(alpha, 1.0);
  double da = px[3] / 255.0;
  double oa = alpha + da * (1 - alpha);
  auto mix = [&](int src, std::uint8_t dst) {
    double v = (src / 255.0 * alpha + dst / 255.0 * da * (1 - alpha)) / oa;
    return static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 1.0) * 255));
  };
  px[0] = mix(c.r, px[0]);
  px[1] = mix(c.g, px[1]);
  px[2] = mix(c.b, px[2]);
  px[3] = static_cast<std::uint8_t>(std::lround(oa * 255));
}

// The pixel range that a page rectangle touches, clipped to the raster.
bool pixel_span(const Canvas& cv, const Rect& r, int& x0, int& y0, int& x1, int& y1) {
  x0 = std::max(0, static_cast<int>(std::floor((r[0] - cv.left) / cv.step)));
  x1 = std::min(cv.raster.width, static_cast<int>(std::ceil((r[2] - cv.left) / cv.step)));
  y0 = std::max(0, static_cast<int>(std::floor((cv.top - r[1]) / cv.step)));
  y1 = std::min(cv.raster.height, static_cast<int>(std::ceil((cv.top - r[3]) / cv.step)));
  return x0 < x1 && y0 < y1;
}

// The share of pixel (x, y) that the page rectangle covers.
double rect_coverage(const Canvas& cv, const Rect& r, int x, int y) {
  double px0 = cv.left + x * cv.step, px1 = px0 + cv.step;
  double py1 = cv.top - y * cv.step, py0 = py1 - cv.step;
  double w = std::min(r[2], px1) - std::max(r[0], px0);
  double h = std::min(r[1], py1) - std::max(r[3], py0);
  if (w <= 0 || h <= 0) return 0;
  double c = w * h / (cv.step * cv.step);
  return cv.antialias ? c : (c >= 0.5 ? 1.0 : 0.0);
}

Rect grow(const Rect& r, double d) { return {r[0] - d, r[1] + d, r[2] + d, r[3] - d}; }

void fill_rect(Canvas& cv, const Rect& r, const Rgb& c, double alpha = 1.0) {
  int x0, y0, x1, y1;
  if (!pixel_span(cv, r, x0, y0, x1, y1)) return;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) blend(cv.raster.at(x, y), c, alpha * rect_coverage(cv, r, x, y));
}

void frame_rect(Canvas& cv, const Rect& r, double width, const Rgb& c) {
  Rect outer = grow(r, width / 2), inner = grow(r, -width / 2);
  bool hollow = inner[2] > inner[0] && inner[1] > inner[3];
  int x0, y0, x1, y1;
  if (!pixel_span(cv, outer, x0, y0, x1, y1)) return;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      double cov = rect_coverage(cv, outer, x, y) - (hollow ? rect_coverage(cv, inner, x, y) : 0.0);
      blend(cv.raster.at(x, y), c, cov);
    }
}

// Shapes that are tested point by point: the share of samples inside, 4 x 4 per pixel when
// anti-aliasing, else the pixel's centre.
template <class Inside>
void fill_sampled(Canvas& cv, const Rect& box, const Rgb& c, Inside inside) {
  int x0, y0, x1, y1;
  if (!pixel_span(cv, box, x0, y0, x1, y1)) return;
  const int n = cv.antialias ? 4 : 1;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      int hits = 0;
      for (int sy = 0; sy < n; ++sy)
        for (int sx = 0; sx < n; ++sx) {
          double px = cv.left + (x + (sx + 0.5) / n) * cv.step;
          double py = cv.top - (y + (sy + 0.5) / n) * cv.step;
          hits += inside(px, py) ? 1 : 0;
        }
      blend(cv.raster.at(x, y), c, static_cast<double>(hits) / (n * n));
    }
}

bool in_ellipse(const Rect& r, double x, double y) {
  double rx = (r[2] - r[0]) / 2, ry = (r[1] - r[3]) / 2;
  if (rx <= 0 || ry <= 0) return false;
  double dx = (x - (r[0] + rx)) / rx, dy = (y - (r[3] + ry)) / ry;
  return dx * dx + dy * dy <= 1;
}

bool in_rings(const std::vector<std::vector<Point>>& rings, double x, double y) {
  bool inside = false;
  for (const auto& ring : rings) {
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      const Point& a = ring[i];
      const Point& b = ring[j];
      if ((a[1] > y) != (b[1] > y) && x < (b[0] - a[0]) * (y - a[1]) / (b[1] - a[1]) + a[0]) inside = !inside;
    }
  }
  return inside;
}

double distance_to_rings(const std::vector<std::vector<Point>>& rings, double x, double y) {
  double best = 1e300;
  for (const auto& ring : rings) {
    for (size_t i = 0, j = ring.size() - 1; i < ring.size(); j = i++) {
      double ax = ring[j][0], ay = ring[j][1], bx = ring[i][0], by = ring[i][1];
      double vx = bx - ax, vy = by - ay, len2 = vx * vx + vy * vy;
      double t = len2 > 0 ? std::clamp(((x - ax) * vx + (y - ay) * vy) / len2, 0.0, 1.0) : 0.0;
      double dx = x - (ax + t * vx), dy = y - (ay + t * vy);
      best = std::min(best, std::sqrt(dx * dx + dy * dy));
    }
  }
  return best;
}

const Raster& image_for(Canvas& cv, const std::string& file) {
  auto found = cv.images.find(file);
  if (found != cv.images.end()) return found->second;
  std::filesystem::path p = vl_text::path_from_utf8(file);
  if (p.is_relative()) p = cv.base / p;
  return cv.images.emplace(file, read_image(p)).first->second;
}

void draw_placed(Canvas& cv, const Item& it) {
  const Rect& r = it.bounds;
  double w = r[2] - r[0], h = r[1] - r[3];
  if (w <= 0 || h <= 0) return;
  const Raster& img = image_for(cv, it.file);
  if (img.width == 0) {
    // A placed item whose file is gone or unreadable shows as a grey box with a frame.
    fill_rect(cv, r, {200, 200, 200});
    frame_rect(cv, r, cv.step, {120, 120, 120});
    return;
  }
  int x0, y0, x1, y1;
  if (!pixel_span(cv, r, x0, y0, x1, y1)) return;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      double cov = rect_coverage(cv, r, x, y);
      if (cov <= 0) continue;
      double px = cv.left + (x + 0.5) * cv.step, py = cv.top - (y + 0.5) * cv.step;
      double u = (px - r[0]) / w * img.width - 0.5, v = (r[1] - py) / h * img.height - 0.5;
      int u0 = static_cast<int>(std::floor(u)), v0 = static_cast<int>(std::floor(v));
      double fu = u - u0, fv = v - v0;
      double acc[4] = {0, 0, 0, 0};
      for (int k = 0; k < 4; ++k) {
        int su = std::clamp(u0 + (k & 1), 0, img.width - 1), sv = std::clamp(v0 + (k >> 1), 0, img.height - 1);
        double wgt = ((k & 1) ? fu : 1 - fu) * ((k >> 1) ? fv : 1 - fv);
        const std::uint8_t* s = img.at(su, sv);
        double a = s[3] / 255.0;
        for (int ch = 0; ch < 3; ++ch) acc[ch] += s[ch] * a * wgt;
        acc[3] += a * wgt;
      }
      if (acc[3] <= 0) continue;
      Rgb c{static_cast<int>(std::lround(acc[0] / acc[3])), static_cast<int>(std::lround(acc[1] / acc[3])),
            static_cast<int>(std::lround(acc[2] / acc[3]))};
      blend(cv.raster.at(x, y), c, acc[3] * cov);
    }
}

void draw_item(Canvas& cv, const Item& it) {
  if (it.kind == "group") {
    for (const auto& c : it.items) draw_item(cv, c);
    return;
  }
  if (it.kind == "placed") {
    draw_placed(cv, it);
    return;
  }
  const Rect& r = it.bounds;
  double half = it.stroked ? std::max(0.0, it.stroke_width) / 2 : 0.0;
  if (it.kind == "rect") {
    if (it.filled) fill_rect(cv, r, it.fill);
    if (half > 0) frame_rect(cv, r, it.stroke_width, it.stroke);
  } else if (it.kind == "ellipse") {
    if (it.filled) fill_sampled(cv, r, it.fill, [&](double x, double y) { return in_ellipse(r, x, y); });
    if (half > 0) {
      Rect outer = grow(r, half), inner = grow(r, -half);
      fill_sampled(cv, outer, it.stroke,
                   [&](double x, double y) { return in_ellipse(outer, x, y) && !in_ellipse(inner, x, y); });
    }
  } else if (it.kind == "polygon") {
    if (it.filled) fill_sampled(cv, r, it.fill, [&](double x, double y) { return in_rings(it.rings, x, y); });
    if (half > 0)
      fill_sampled(cv, grow(r, half), it.stroke,
                   [&](double x, double y) { return distance_to_rings(it.rings, x, y) <= half; });
  }
}

Raster blank(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a) {
  Raster out;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < out.rgba.size(); i += 4) {
    out.rgba[i] = r, out.rgba[i + 1] = g, out.rgba[i + 2] = b, out.rgba[i + 3] = a;
  }
  return out;
}

void collect_selected(const std::vector<Item>& items, const std::vector<std::int64_t>& ids, std::vector<Rect>& out) {
  for (const auto& it : items) {
    if (std::find(ids.begin(), ids.end(), it.id) != ids.end()) out.push_back(visible_bounds(it));
    collect_selected(it.items, ids, out);
  }
}

std::string read_bytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::pair<int, int> capture_size(const Rect& clip, int ppi) {
  double w = (clip[2] - clip[0]) / 72.0 * ppi, h = (clip[1] - clip[3]) / 72.0 * ppi;
  auto px = [](double v) { return std::isfinite(v) && v >= 1 ? static_cast<int>(std::min(v, 1e9)) : 1; };
  return {px(w), px(h)};
}

Raster render_region(const Document& doc, const Rect& clip, const CaptureSettings& settings,
                     const std::filesystem::path& base) {
  auto [w, h] = capture_size(clip, settings.ppi);
  Raster out = settings.transparent ? blank(w, h, 0, 0, 0, 0) : blank(w, h, 255, 255, 255, 255);
  Canvas cv{out, clip[0], clip[1], 72.0 / settings.ppi, settings.antialias, base, {}};
  for (const auto& it : doc.items) draw_item(cv, it);
  return out;
}

Raster render_overview(const Document& doc, const std::filesystem::path& base, int ppi) {
  bool any = false;
  Rect u{};
  auto add = [&](const Rect& r) {
    if (!(r[2] >= r[0] && r[1] >= r[3])) return;
    u = any ? Rect{std::min(u[0], r[0]), std::max(u[1], r[1]), std::max(u[2], r[2]), std::min(u[3], r[3])} : r;
    any = true;
  };
  for (const auto& ab : doc.artboards) add(ab.rect);
  for (const auto& it : doc.items) add(visible_bounds(it));
  if (!any) u = {0, 792, 612, 0};
  double margin = std::max(18.0, 0.04 * std::max(u[2] - u[0], u[1] - u[3]));
  u = grow(u, margin);
  if (ppi <= 0) ppi = static_cast<int>(std::clamp(1000.0 / std::max(u[2] - u[0], u[1] - u[3]) * 72.0, 2.0, 600.0));
  auto [w, h] = capture_size(u, ppi);
  Raster out = blank(w, h, 228, 228, 228, 255);
  Canvas cv{out, u[0], u[1], 72.0 / ppi, true, base, {}};
  for (size_t i = 0; i < doc.artboards.size(); ++i) {
    fill_rect(cv, doc.artboards[i].rect, {255, 255, 255});
    bool active = static_cast<int>(i) == doc.active_artboard;
    frame_rect(cv, doc.artboards[i].rect, cv.step * (active ? 2 : 1), active ? Rgb{40, 40, 40} : Rgb{140, 140, 140});
  }
  for (const auto& it : doc.items) draw_item(cv, it);
  std::vector<Rect> selected;
  collect_selected(doc.items, doc.selection, selected);
  for (const auto& r : selected) frame_rect(cv, grow(r, cv.step), cv.step * 2, {0, 120, 215});
  return out;
}

void write_png(const Raster& raster, const std::filesystem::path& file) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + file.string());
  auto sink = [](void* ctx, void* data, int size) {
    static_cast<std::ofstream*>(ctx)->write(static_cast<const char*>(data), size);
  };
  stbi_write_png_compression_level = 6;
  int ok = stbi_write_png_to_func(sink, &out, raster.width, raster.height, 4, raster.rgba.data(), raster.width * 4);
  out.flush();
  if (!ok || !out) throw std::runtime_error("cannot write " + file.string());
}

Raster read_image(const std::filesystem::path& file) {
  Raster out;
  std::string bytes = read_bytes(file);
  if (bytes.empty()) return out;
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w,
                                      &h, &n, 4);
  if (px == nullptr) return out;
  out.width = w;
  out.height = h;
  out.rgba.assign(px, px + static_cast<size_t>(w) * h * 4);
  stbi_image_free(px);
  return out;
}

std::pair<int, int> image_size(const std::filesystem::path& file) {
  std::string bytes = read_bytes(file);
  int w = 0, h = 0, n = 0;
  if (bytes.empty() ||
      !stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &w, &h, &n))
    return {0, 0};
  return {w, h};
}

}  // namespace sim_illustrator
