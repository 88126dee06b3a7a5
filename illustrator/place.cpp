#include "illustrator/place.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "illustrator/internal.h"
#include "text/ascii.h"
#include "text/path_utf8.h"

namespace vl_embedded {
extern const char import_svg_script[];
extern const std::size_t import_svg_script_size;
}  // namespace vl_embedded

namespace illustrator_com {

namespace automation = vl_platform::automation;
using automation::List;
using automation::Object;
using automation::Value;

namespace {

constexpr const char* kPlaceholder = "__SVG_PATH__";

bool is_svg(const std::filesystem::path& p) {
  std::string name = vl_text::utf8_of(p);
  if (name.size() < 4) return false;
  return vl_text::ascii_lower(std::string_view(name).substr(name.size() - 4)) == ".svg";
}

bool something_at(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

// Grows the active artboard to the smallest rectangle holding both its rectangle and the item's
// visible bounds; it never shrinks.
void grow_artboard(const Object& doc, const Object& item) {
  Object artboard = internal::active_artboard(doc);
  Bounds a = Bounds::from_list(artboard.get("ArtboardRect"));
  Bounds v = Bounds::from_list(item.get("VisibleBounds"));
  artboard.put("ArtboardRect", List{std::min(a.left, v.left), std::max(a.top, v.top), std::max(a.right, v.right),
                                    std::min(a.bottom, v.bottom)});
}

}  // namespace

nlohmann::ordered_json to_json(const PlaceResult& r) {
  nlohmann::ordered_json j;
  j["placed"] = r.placed;
  j["name"] = r.name;
  j["file"] = vl_text::utf8_of(r.file);
  return j;
}

std::string _import_script_for(const std::string& svg_path) {
  // Backslashes first, so that the only backslashes left are those that escape quotes.
  std::string escaped;
  for (char c : svg_path) {
    if (c == '\\') {
      escaped += '/';
    } else if (c == '"') {
      escaped += "\\\"";
    } else {
      escaped += c;
    }
  }
  std::string_view script(vl_embedded::import_svg_script, vl_embedded::import_svg_script_size);
  size_t at = script.find(kPlaceholder);
  std::string out(script.substr(0, at));
  out += escaped;
  out += script.substr(at + std::string_view(kPlaceholder).size());
  return out;
}

Object _import_svg(const Object& app, const Object& doc, const std::filesystem::path& svg_path) {
  VL_ASSERT_AUTOMATION_THREAD();
  Value result = app.call("DoJavaScript", {_import_script_for(internal::path_for_illustrator(svg_path))});
  std::string answer;
  if (!result.is_falsy()) answer = (result.is_list() || result.is_object()) ? result.describe() : result.to_text();
  if (answer != "ok") throw IllustratorError("Illustrator could not open the vector result (" + answer + ").");
  Value selection = doc.get("Selection");
  if (selection.is_falsy() || internal::count_items(selection) == 0)
    throw IllustratorError("The vector result opened but nothing was added to the document.");
  return internal::items_of(selection).front().as_object();
}

PlaceResult place_image(const std::filesystem::path& image_path, const std::optional<BoundsTuple>& bounds,
                        const PlaceOptions& options) {
  VL_ASSERT_AUTOMATION_THREAD();
  Object app = get_app();
  if (internal::document_count(app) == 0) throw IllustratorError(NO_DOCUMENT_MESSAGE);
  if (!something_at(image_path)) throw IllustratorError("Result file is missing: " + vl_text::utf8_of(image_path));
  Object doc = app.get("ActiveDocument").as_object();

  Object item;
  if (is_svg(image_path)) {
    item = _import_svg(app, doc, image_path);
  } else {
    item = doc.get("PlacedItems").as_object().call("Add").as_object();
    try {
      item.put("File", internal::path_for_illustrator(image_path));
    } catch (...) {
      // An empty placed item would be left behind in the user's document.
      try {
        item.call("Delete");
      } catch (...) {
      }
      throw;
    }
  }

  try {
    item.put("Name", options.name);
  } catch (...) {
    // The item keeps Illustrator's own name.
  }

  if (bounds) {
    const auto [left, top, right, bottom] = *bounds;
    double factor = options.scale > 0 ? options.scale : 1.0;
    double width = (right - left) * factor;
    double height = (top - bottom) * factor;
    if (width > 0 && height > 0) {
      item.put("Left", left);
      item.put("Top", top);
      try {
        double current_w = item.get("Width").to_double();
        double current_h = item.get("Height").to_double();
        if (current_w > 0 && current_h > 0) {
          item.call("Resize", {width / current_w * 100.0, height / current_h * 100.0});
          // Resizing scales about the centre; put the top-left corner back in place.
          item.put("Left", left);
          item.put("Top", top);
        }
      } catch (...) {
        // The item stays as the failed step left it: placed, perhaps at its own size.
      }
    }
  }

  if (options.reveal_all) {
    try {
      doc.put("Selection", List{item});
      grow_artboard(doc, item);
    } catch (...) {
      // Revealing is a courtesy; the result is in the document either way.
    }
  }
  return PlaceResult{true, options.name, image_path};
}

}  // namespace illustrator_com
