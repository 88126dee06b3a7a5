// Placing results: every result the engine brings back into Illustrator, raster or vector,
// goes into the active document over the art it came from, at the captured rectangle, scaled
// by how much bigger the result is than the capture.
//
// Raster files become linked placed items, so the file must stay where it is (the engine keeps
// results in its durable results folder). SVG files, which placed items refuse, are imported as
// editable artwork by a script run inside Illustrator (import_svg.js, embedded at build time):
// it opens the file as a document of its own, copies its artwork, pastes it in place into the
// target document as one group, and replaces the system clipboard's content on the way.
//
// Threads: the worker thread only (see connection.h).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "illustrator/bounds.h"
#include "illustrator/connection.h"

namespace illustrator_com {

struct PlaceOptions {
  std::string name = "Vellora result";  // the new item's Name
  bool reveal_all = true;  // select the new item alone and grow the active artboard to show it
  // How many times bigger the result is than the capture, in pixels; multiplies the placed
  // size. Zero, negative or not a number count as 1.0.
  double scale = 1.0;
};

// What a successful placement returns; no caller relies on it, failures are errors.
struct PlaceResult {
  bool placed = true;
  std::string name;            // the requested name, also when Illustrator refused it
  std::filesystem::path file;  // the image_path argument
};
nlohmann::ordered_json to_json(const PlaceResult& result);

// Adds `image_path` to the active document: imported as vector artwork when its name ends in
// ".svg" in any letter case, else placed as a linked image. With `bounds`, the item's top-left
// corner goes to the rectangle's top-left corner and its size becomes the rectangle's width and
// height times the scale, horizontally and vertically apart (an item of other proportions is
// stretched to fill it); with a factor above 1 it extends to the right and downward. Without
// bounds, or when the scaled rectangle has no area, the item stays where Illustrator put it.
//
// Fails with IllustratorError "No document is open in Illustrator." and "Result file is missing:
// " followed by the path (the document untouched), and with _import_svg's messages. Passes on
// unchanged: Illustrator's failure to read the documents, to add the item, to link the file (the
// new item is deleted first), to run the import script, and to set the first position (the item
// stays). Ignored: a refused name, a failed resize or second positioning, and anything failing
// while revealing.
PlaceResult place_image(const std::filesystem::path& image_path, const std::optional<BoundsTuple>& bounds = std::nullopt,
                        const PlaceOptions& options = {});

// Imports an SVG file into `doc`, which must be the active document, and answers the new item:
// the group holding the pasted artwork, or the single pasted item. IllustratorError
// "Illustrator could not open the vector result (" + the script's answer + ")." when the
// script does not answer "ok", and "The vector result opened but nothing was added to the
// document." when nothing is selected afterwards.
vl_platform::automation::Object _import_svg(const vl_platform::automation::Object& app,
                                            const vl_platform::automation::Object& doc,
                                            const std::filesystem::path& svg_path);

// The import script for a path: backslashes become "/", then double quotes are escaped, and the
// result is inserted between the double quotes of the script's file reference.
std::string _import_script_for(const std::string& svg_path);

}  // namespace illustrator_com
