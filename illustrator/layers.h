// Layer boxes: where in the captured picture each layer of a layer stack sits.
//
// A box arrives as the layer's `boundingBox` from the web service: a list of four numbers
// (x_min, y_min, x_max, y_max, X first, measured from the picture's top-left corner with y down),
// or an object holding such a list under `normalized`, or else under `absolute`. A box is in
// fractions of the picture (0 to 1) or in thousandths (0 to 1000), decided per box by its
// largest value. Entries may be numbers or texts that read as numbers. Pure arithmetic: touches
// neither Illustrator nor files, on any thread.
#pragma once

#include <array>
#include <optional>

#include <nlohmann/json.hpp>

#include "illustrator/bounds.h"

namespace illustrator_com {

// The layer's rectangle in page coordinates (left, top, right, bottom; points, y up), mapped
// into `selection_bounds` (the capture's bounds), ready for place_image; not clipped to it.
// Absent when the box gives no usable rectangle (no box, an unreadable one, one with no area,
// or values beyond 1000); the caller then places the layer over the whole capture.
std::optional<BoundsTuple> layer_bounds_for(const BoundsTuple& selection_bounds, const nlohmann::ordered_json& box);

// The box as fractions of the picture: left, top (from the top edge), width, height.
// Absent for a box it cannot read. Entries that are not finite numbers make a box unreadable.
std::optional<std::array<double, 4>> _layer_box_fraction(const nlohmann::ordered_json& box);

}  // namespace illustrator_com
