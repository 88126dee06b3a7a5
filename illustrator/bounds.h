// Bounds: a rectangle in Illustrator's page coordinates, in points with y growing upward.
//
// Inside the bridge a rectangle is a Bounds record; it crosses the bridge's border in both
// directions only as the 4-tuple BoundsTuple (left, top, right, bottom): the bounds of a
// capture record, and the rectangle given to place_image and layer_bounds_for. The same order
// is what Illustrator's VisibleBounds and ArtboardRect answer and what ImageCapture takes.
#pragma once

#include <array>

#include "platform/automation.h"

namespace illustrator_com {

using BoundsTuple = std::array<double, 4>;  // left, top, right, bottom

struct Bounds {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;

  // Zero or negative for an empty or inverted rectangle; the captures refuse those.
  double width() const { return right - left; }
  double height() const { return top - bottom; }
  BoundsTuple as_tuple() const { return {left, top, right, bottom}; }

  // Built from an Illustrator list of numbers by converting entries 0 to 3, in list order.
  // ConversionError when the value is not a list, has fewer than four entries, or an entry is
  // not a number.
  static Bounds from_list(const vl_platform::automation::Value& value);
};

}  // namespace illustrator_com
