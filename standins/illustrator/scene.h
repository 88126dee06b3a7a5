// The scene: the simulated Illustrator's whole state, as a test or scripts/run writes it to a
// JSON file before a run and reads it back afterwards.
//
// Scene file (every key optional unless noted; coordinates are points with y growing upward,
// rectangles are [left, top, right, bottom]):
//
//   {
//     "application": {
//       "version": "28.0",              the Version text
//       "installed": true,              false: every ProgID is unknown to the system
//       "quit_after_calls": 0,          N > 0: the first running instance answers N member
//                                       accesses, then quits; a new connection starts it again
//       "faults": [ FAULT, ... ]
//     },
//     "documents": [ {
//       "name": "Poster.ai",
//       "artboards": [ {"name": "Artboard 1", "rect": [0, 792, 612, 0]} ],
//       "active_artboard": 0,           counted from 0
//       "items": [ ITEM, ... ],         bottom of the stacking order first
//       "selection": [ id, ... ]        ids of selected items
//     } ],
//     "active_document": 0              counted from 0
//   }
//
//   ITEM: {"id": 1, "kind": "rect" | "ellipse" | "polygon" | "placed" | "group",
//          "name": "", "bounds": [l, t, r, b],            geometric bounds (not for groups)
//          "filled": true, "fill": "#rrggbb", "stroked": false, "stroke": "#rrggbb",
//          "stroke_width": 1,                            path items
//          "rings": [[[x, y], ...], ...],                polygon outlines, even-odd filled
//          "file": "picture.png",                        placed items; relative to the scene
//          "items": [ ITEM, ... ],                       group members, bottom first
//          "visible_bounds": <any JSON>}                 answered as is by VisibleBounds
//
//   FAULT: {"member": "ImageCapture",      member name, letter case ignored
//           "access": "get" | "put" | "call",   absent: every access
//           "times": N,                    absent: every time
//           "hang_seconds": 0.5,           sleep inside the member first
//           "error": "text",               then fail with this automation error
//           "answer": <any JSON>,          or answer this instead of acting
//           "no_file": true,               ImageCapture: return without writing the file
//           "file_bytes": 1234}            ImageCapture: write a file of exactly this size
//
// Ids are unique across the scene; items without one get the next free id when loaded.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim_illustrator {

using Rect = std::array<double, 4>;  // left, top, right, bottom
using Point = std::array<double, 2>;

struct Rgb {
  int r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Item {
  std::int64_t id = 0;
  std::string kind;  // rect, ellipse, polygon, placed, group
  std::string name;
  Rect bounds{};     // geometric; for a group computed from its members
  bool filled = true;
  Rgb fill{128, 128, 128};
  bool stroked = false;
  Rgb stroke{0, 0, 0};
  double stroke_width = 1.0;
  std::vector<std::vector<Point>> rings;  // polygon
  std::string file;                       // placed
  std::vector<Item> items;                // group
  std::optional<nlohmann::json> visible_bounds;

  bool is_path() const { return kind == "rect" || kind == "ellipse" || kind == "polygon"; }
};

struct Artboard {
  std::string name;
  Rect rect{0, 792, 612, 0};
};

struct Document {
  std::int64_t uid = 0;  // the simulator's handle of an open document; not saved
  std::string name;
  std::vector<Artboard> artboards;
  int active_artboard = 0;
  std::vector<Item> items;
  std::vector<std::int64_t> selection;
};

struct Fault {
  std::string member;
  std::string access;  // empty: every access
  int times = -1;      // negative: unlimited
  double hang_seconds = 0;
  std::optional<std::string> error;
  std::optional<nlohmann::json> answer;
  bool no_file = false;
  std::optional<std::int64_t> file_bytes;
};

struct Scene {
  std::string version = "28.0";
  bool installed = true;
  std::int64_t quit_after_calls = 0;
  std::vector<Fault> faults;
  std::vector<Document> documents;
  int active_document = 0;
};

// Reads a scene; std::runtime_error with a readable message when the file is missing or the
// JSON does not describe a scene.
Scene load_scene(const std::filesystem::path& file);
Scene scene_from_json(const nlohmann::json& j);
nlohmann::json scene_to_json(const Scene& scene);
// Writes through a temporary file in the same folder, renamed over the old one, so that a
// reader never sees half a scene.
void save_scene(const Scene& scene, const std::filesystem::path& file);

// The bounds of an item as Illustrator's VisibleBounds reports them: the geometric bounds
// grown by half the stroke width of stroked paths, and for a group the union of its members.
Rect visible_bounds(const Item& item);
// Recomputes the geometric bounds of groups from their members.
void refresh_group_bounds(Item& item);

// Finds an item anywhere in the document's tree.
Item* find_item(std::vector<Item>& items, std::int64_t id);
// Removes an item anywhere in the tree; false when absent.
bool remove_item(std::vector<Item>& items, std::int64_t id);
std::int64_t max_item_id(const Scene& scene);

Rgb parse_color(const std::string& text);  // "#rrggbb" or "#rgb"; black when unreadable
std::string color_text(const Rgb& c);

// Moves an item by (dx, dy) and scales it about the point (cx, cy) by (sx, sy).
void translate_item(Item& item, double dx, double dy);
void scale_item(Item& item, double sx, double sy, double cx, double cy);

}  // namespace sim_illustrator
