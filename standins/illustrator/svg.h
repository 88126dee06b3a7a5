// Reading an SVG file the way the simulated Illustrator opens one: each top-level shape becomes
// an item of the opened document. It understands rect, circle, ellipse, line, polyline, polygon,
// path (curves flattened) and g (a group of what it holds); fills and strokes from attributes or
// a style attribute; the root's width, height and viewBox. Other elements are not artwork.
// Coordinates become points with y growing upward, the SVG's top edge at its height.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <vector>

#include "standins/illustrator/scene.h"

namespace sim_illustrator {

struct SvgArt {
  double width = 0;
  double height = 0;
  std::vector<Item> items;  // top-level artwork, bottom first; ids 0
  int layers = 1;
};

// std::runtime_error with Illustrator-like text when the file is missing or is not SVG.
SvgArt read_svg(const std::filesystem::path& file);
SvgArt parse_svg(const std::string& text);

}  // namespace sim_illustrator
