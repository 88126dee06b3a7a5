// The layer-box reader: the `boundingBox` of each layer that the web service sends, mapped
// into the captured rectangle.
//
// The input describes a box (lists of numbers or texts, objects with `normalized` and
// `absolute`, and anything else) and a captured rectangle. Rules:
// - a box of four finite numbers gives exactly what the documented steps give: fractions when
//   its largest value is at most 1, thousandths up to 1000, nothing beyond, nothing without
//   width or height; an object uses `normalized` unless that is empty or false, else `absolute`;
// - the same numbers written as decimal texts give the same fractions;
// - an entry that is not a finite number makes the box unreadable;
// - a box that is read has a width and height and never reaches past the right or the
//   bottom edge of the picture;
// - the layer's rectangle is there exactly when the fractions are, is the mapping of the
//   fractions into the captured rectangle, and (for a captured rectangle with width and height)
//   has width and height of its own and stays inside the right and bottom edges.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>

#include "fuzz/fuzz_support.h"
#include "illustrator/layers.h"

namespace {

using Json = nlohmann::ordered_json;
using Fractions = std::array<double, 4>;
using illustrator_com::BoundsTuple;

double any_double(FuzzedDataProvider& p) {
  switch (p.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      std::uint64_t bits = p.ConsumeIntegral<std::uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 1: return p.ConsumeIntegralInRange<int>(-20, 1200);
    case 2: return p.ConsumeFloatingPointInRange<double>(-2, 2);
    default: return p.ConsumeFloatingPointInRange<double>(-1100, 1100);
  }
}

std::string decimal(double d) {
  char text[64];
  std::snprintf(text, sizeof text, "%.17g", d);
  return text;
}

// One entry of a box list: a number, a text that spells one, or something else.
Json entry(FuzzedDataProvider& p) {
  switch (p.ConsumeIntegralInRange<int>(0, 9)) {
    case 0: return decimal(any_double(p));
    case 1: return p.ConsumeRandomLengthString(12);
    case 2: return nullptr;
    case 3: return p.ConsumeBool();
    case 4: return Json::array({any_double(p)});
    case 5: return p.ConsumeIntegral<std::int64_t>();
    default: {
      double d = any_double(p);
      return std::isfinite(d) ? Json(d) : Json(nullptr);  // a JSON value holds finite numbers only
    }
  }
}

Json list(FuzzedDataProvider& p) {
  Json l = Json::array();
  int n = p.ConsumeIntegralInRange<int>(0, 9);
  if (n > 5) n = 4;
  for (int i = 0; i < n; ++i) l.push_back(entry(p));
  return l;
}

Json box(FuzzedDataProvider& p) {
  switch (p.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return nullptr;
    case 1: return p.ConsumeRandomLengthString(8);
    case 2: return any_double(p) > 0;
    case 3:
    case 4: {
      Json o = Json::object();
      static const Json unset[] = {nullptr, false, 0, Json::array(), "", Json::object()};
      int normalized = p.ConsumeIntegralInRange<int>(0, 3);
      if (normalized == 1) o["normalized"] = list(p);
      if (normalized == 2) o["normalized"] = unset[p.ConsumeIntegralInRange<int>(0, 5)];
      if (p.ConsumeBool()) o["absolute"] = list(p);
      if (p.ConsumeBool()) o["x"] = list(p);
      return o;
    }
    default: return list(p);
  }
}

bool is_set(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

// The value whose list the steps read: `normalized` when it is set, else `absolute`, for an
// object; the box itself otherwise. Null when there is none.
const Json* chosen(const Json& box) {
  if (!box.is_object()) return &box;
  auto n = box.find("normalized");
  if (n != box.end() && is_set(*n)) return &*n;
  auto a = box.find("absolute");
  return a != box.end() ? &*a : nullptr;
}

// The documented steps, for lists of JSON numbers only.
std::optional<Fractions> fractions_by_the_steps(const Json& value) {
  double v[4];
  for (int i = 0; i < 4; ++i) v[i] = value[i].get<double>();
  double hi = std::max({v[0], v[1], v[2], v[3]});
  double scale = hi <= 1 ? 1.0 : 1000.0;
  if (hi > scale) return std::nullopt;
  double width = v[2] - v[0], height = v[3] - v[1];
  if (width <= 0 || height <= 0) return std::nullopt;
  return Fractions{v[0] / scale, v[1] / scale, width / scale, height / scale};
}

std::string shown(const Json& box, const BoundsTuple& sel) {
  return vl_fuzz::dumped(box) + " in [" + decimal(sel[0]) + ", " + decimal(sel[1]) + ", " + decimal(sel[2]) + ", " +
         decimal(sel[3]) + "]";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider p(data, size);
  const Json b = box(p);
  BoundsTuple sel{};
  for (double& d : sel) d = p.ConsumeBool() ? p.ConsumeFloatingPointInRange<double>(-5000, 5000) : any_double(p);

  const std::optional<Fractions> f = illustrator_com::_layer_box_fraction(b);
  const std::optional<BoundsTuple> r = illustrator_com::layer_bounds_for(sel, b);
  const std::string what = shown(b, sel);

  const Json* c = chosen(b);
  const Json* l = c && c->is_array() ? c : nullptr;
  bool all_numbers =
      l && l->size() == 4 && std::all_of(l->begin(), l->end(), [](const Json& e) { return e.is_number(); });
  if (all_numbers) {
    VL_FUZZ_CHECK(f == fractions_by_the_steps(*l), what);
  }
  if (l && l->size() == 4) {
    // The same numbers as decimal texts read the same.
    bool spelled = true;
    Json texts = Json::array();
    for (const Json& e : *l) {
      if (e.is_number()) {
        texts.push_back(decimal(e.get<double>()));
      } else if (e.is_string()) {
        texts.push_back(e);
      } else {
        spelled = false;
      }
    }
    if (spelled)
      VL_FUZZ_CHECK(illustrator_com::_layer_box_fraction(texts) == f, what + " as " + vl_fuzz::dumped(texts));
  }
  if (!l || l->size() != 4) VL_FUZZ_CHECK(!f, what);
  if (l && f) {
    for (const Json& e : *l) {
      if (!e.is_string()) continue;
      // A text that spells an infinity or NaN, whatever else the conversion accepts, is no
      // usable entry.
      const std::string& t = e.get_ref<const std::string&>();
      char* end = nullptr;
      double d = std::strtod(t.c_str(), &end);
      bool whole = end && end != t.c_str() && std::string_view(end).find_first_not_of(" \t\r\n") == std::string::npos;
      VL_FUZZ_CHECK(!whole || std::isfinite(d), what);
    }
  }

  VL_FUZZ_CHECK(f.has_value() == r.has_value(), what);
  if (!f) return 0;
  const auto [left, top, width, height] = *f;
  for (double d : *f) VL_FUZZ_CHECK(std::isfinite(d), what);
  // Positive before the division by 1000; a width of a few denormals may then round to 0.
  VL_FUZZ_CHECK(width >= 0 && height >= 0, what);
  VL_FUZZ_CHECK(left <= 1 && top <= 1, what);
  // In exact arithmetic at most 1; the sums round in proportion to their terms.
  VL_FUZZ_CHECK(left + width <= 1 + 1e-12 * (1 + std::fabs(left) + width), what);
  VL_FUZZ_CHECK(top + height <= 1 + 1e-12 * (1 + std::fabs(top) + height), what);

  const double w = sel[2] - sel[0], h = sel[1] - sel[3];
  const BoundsTuple mapped{sel[0] + left * w, sel[1] - top * h, sel[0] + left * w + width * w,
                           sel[1] - top * h - height * h};
  for (int i = 0; i < 4; ++i) {
    VL_FUZZ_CHECK((*r)[i] == mapped[i] || (std::isnan((*r)[i]) && std::isnan(mapped[i])), what);
  }
  bool finite = std::all_of(sel.begin(), sel.end(), [](double d) { return std::isfinite(d); }) &&
                std::all_of(r->begin(), r->end(), [](double d) { return std::isfinite(d); }) && std::isfinite(w) &&
                std::isfinite(h);
  if (finite && w > 0 && h > 0) {
    // Rounding, in proportion to the largest term of the sums.
    const double slack =
        1e-12 * (std::fabs(sel[0]) + std::fabs(sel[1]) + std::fabs(sel[2]) + std::fabs(sel[3]) + std::fabs(left * w) +
                 std::fabs(width * w) + std::fabs(top * h) + std::fabs(height * h)) +
        1e-300;
    VL_FUZZ_CHECK((*r)[2] <= sel[2] + slack, what);
    VL_FUZZ_CHECK((*r)[3] >= sel[3] - slack, what);
    VL_FUZZ_CHECK((*r)[2] >= (*r)[0] && (*r)[1] >= (*r)[3], what);
  }
  return 0;
}
