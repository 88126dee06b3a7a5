#include "illustrator/layers.h"

#include <algorithm>
#include <cmath>

#include "platform/automation.h"

namespace illustrator_com {

namespace {

bool is_empty_or_false(const nlohmann::ordered_json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  return false;
}

std::optional<double> entry(const nlohmann::ordered_json& v) {
  double d;
  if (v.is_number()) {
    d = v.get<double>();
  } else if (v.is_string()) {
    try {
      d = vl_platform::automation::Value(v.get<std::string>()).to_double();
    } catch (const vl_platform::automation::ConversionError&) {
      return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // A text can spell an infinity or "nan"; such a box would put the layer nowhere.
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

}  // namespace

std::optional<std::array<double, 4>> _layer_box_fraction(const nlohmann::ordered_json& box) {
  nlohmann::ordered_json value = box;
  if (box.is_object()) {
    auto normalized = box.find("normalized");
    if (normalized != box.end() && !is_empty_or_false(*normalized)) {
      value = *normalized;
    } else {
      auto absolute = box.find("absolute");
      value = absolute != box.end() ? *absolute : nlohmann::ordered_json();
    }
  }
  if (!value.is_array() || value.size() != 4) return std::nullopt;
  std::array<double, 4> v{};
  for (size_t i = 0; i < 4; ++i) {
    auto d = entry(value[i]);
    if (!d) return std::nullopt;
    v[i] = *d;
  }
  const auto [x_min, y_min, x_max, y_max] = v;
  double hi = std::max({x_min, y_min, x_max, y_max});
  double scale = hi <= 1 ? 1.0 : 1000.0;
  if (hi > scale) return std::nullopt;
  double width = x_max - x_min, height = y_max - y_min;
  if (width <= 0 || height <= 0) return std::nullopt;
  return std::array<double, 4>{x_min / scale, y_min / scale, width / scale, height / scale};
}

std::optional<BoundsTuple> layer_bounds_for(const BoundsTuple& selection_bounds, const nlohmann::ordered_json& box) {
  auto f = _layer_box_fraction(box);
  if (!f) return std::nullopt;
  const auto [left, top, right, bottom] = selection_bounds;
  double w = right - left, h = top - bottom;
  double new_left = left + (*f)[0] * w;
  double new_top = top - (*f)[1] * h;  // the fraction counts down from the top edge; the page's y goes up
  return BoundsTuple{new_left, new_top, new_left + (*f)[2] * w, new_top - (*f)[3] * h};
}

}  // namespace illustrator_com
