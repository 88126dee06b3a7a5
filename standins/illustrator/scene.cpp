#include "standins/illustrator/scene.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

#include "text/ascii.h"

namespace sim_illustrator {

namespace {

using nlohmann::json;

Rect rect_from(const json& j, const char* what) {
  if (!j.is_array() || j.size() != 4) throw std::runtime_error(std::string(what) + " must be [left, top, right, bottom]");
  Rect r{};
  for (size_t i = 0; i < 4; ++i) {
    if (!j[i].is_number()) throw std::runtime_error(std::string(what) + " must hold numbers");
    r[i] = j[i].get<double>();
  }
  return r;
}

json rect_json(const Rect& r) { return json::array({r[0], r[1], r[2], r[3]}); }

Item item_from(const json& j, std::int64_t& next_id) {
  if (!j.is_object()) throw std::runtime_error("an item must be an object");
  Item it;
  it.id = j.value("id", std::int64_t{0});
  if (it.id <= 0) it.id = next_id++;
  it.kind = j.value("kind", std::string("rect"));
  it.name = j.value("name", std::string());
  if (it.kind == "group") {
    for (const auto& c : j.value("items", json::array())) it.items.push_back(item_from(c, next_id));
    refresh_group_bounds(it);
  } else if (it.kind == "rect" || it.kind == "ellipse" || it.kind == "polygon" || it.kind == "placed") {
    if (it.kind == "polygon") {
      for (const auto& ring : j.value("rings", json::array())) {
        std::vector<Point> pts;
        for (const auto& p : ring) pts.push_back({p.at(0).get<double>(), p.at(1).get<double>()});
        it.rings.push_back(std::move(pts));
      }
    }
    if (j.contains("bounds")) {
      it.bounds = rect_from(j["bounds"], "an item's bounds");
    } else if (!it.rings.empty()) {
      double l = 1e300, t = -1e300, r = -1e300, b = 1e300;
      for (const auto& ring : it.rings)
        for (const auto& p : ring) {
          l = std::min(l, p[0]), r = std::max(r, p[0]);
          b = std::min(b, p[1]), t = std::max(t, p[1]);
        }
      it.bounds = {l, t, r, b};
    } else {
      throw std::runtime_error("item " + std::to_string(it.id) + " has no bounds");
    }
  } else {
    throw std::runtime_error("unknown item kind \"" + it.kind + "\"");
  }
  it.filled = j.value("filled", it.kind != "placed");
  if (j.contains("fill")) it.fill = parse_color(j["fill"].get<std::string>());
  it.stroked = j.value("stroked", false);
  if (j.contains("stroke")) it.stroke = parse_color(j["stroke"].get<std::string>());
  it.stroke_width = j.value("stroke_width", 1.0);
  it.file = j.value("file", std::string());
  if (j.contains("visible_bounds")) it.visible_bounds = j["visible_bounds"];
  return it;
}

json item_json(const Item& it) {
  json j = json::object();
  j["id"] = it.id;
  j["kind"] = it.kind;
  if (!it.name.empty()) j["name"] = it.name;
  if (it.kind == "group") {
    json members = json::array();
    for (const auto& c : it.items) members.push_back(item_json(c));
    j["items"] = members;
    j["bounds"] = rect_json(it.bounds);  // informative; recomputed when read
  } else {
    j["bounds"] = rect_json(it.bounds);
  }
  if (it.is_path()) {
    j["filled"] = it.filled;
    j["fill"] = color_text(it.fill);
    j["stroked"] = it.stroked;
    j["stroke"] = color_text(it.stroke);
    j["stroke_width"] = it.stroke_width;
  }
  if (it.kind == "polygon") {
    json rings = json::array();
    for (const auto& ring : it.rings) {
      json pts = json::array();
      for (const auto& p : ring) pts.push_back(json::array({p[0], p[1]}));
      rings.push_back(pts);
    }
    j["rings"] = rings;
  }
  if (it.kind == "placed") j["file"] = it.file;
  if (it.visible_bounds) j["visible_bounds"] = *it.visible_bounds;
  return j;
}

void max_id(const std::vector<Item>& items, std::int64_t& m) {
  for (const auto& it : items) {
    m = std::max(m, it.id);
    max_id(it.items, m);
  }
}

}  // namespace

Scene scene_from_json(const json& j) {
  if (!j.is_object()) throw std::runtime_error("a scene must be a JSON object");
  Scene s;
  // Ids given in the file are kept; missing ones are numbered after the largest given one.
  std::int64_t largest = 0;
  std::function<void(const json&)> scan = [&](const json& items) {
    if (!items.is_array()) return;
    for (const auto& it : items) {
      if (it.is_object()) {
        largest = std::max(largest, it.value("id", std::int64_t{0}));
        if (it.contains("items")) scan(it["items"]);
      }
    }
  };
  for (const auto& d : j.value("documents", json::array())) scan(d.value("items", json::array()));
  std::int64_t next_id = largest + 1;

  if (j.contains("application")) {
    const json& a = j["application"];
    s.version = a.value("version", s.version);
    s.installed = a.value("installed", true);
    s.quit_after_calls = a.value("quit_after_calls", std::int64_t{0});
    for (const auto& f : a.value("faults", json::array())) {
      Fault fault;
      fault.member = f.at("member").get<std::string>();
      fault.access = f.value("access", std::string());
      fault.times = f.value("times", -1);
      fault.hang_seconds = f.value("hang_seconds", 0.0);
      if (f.contains("error")) fault.error = f["error"].get<std::string>();
      if (f.contains("answer")) fault.answer = f["answer"];
      fault.no_file = f.value("no_file", false);
      if (f.contains("file_bytes")) fault.file_bytes = f["file_bytes"].get<std::int64_t>();
      s.faults.push_back(std::move(fault));
    }
  }
  for (const auto& dj : j.value("documents", json::array())) {
    Document d;
    d.name = dj.value("name", std::string("Untitled-1"));
    for (const auto& a : dj.value("artboards", json::array())) {
      Artboard ab;
      ab.name = a.value("name", "Artboard " + std::to_string(d.artboards.size() + 1));
      if (a.contains("rect")) ab.rect = rect_from(a["rect"], "an artboard's rect");
      d.artboards.push_back(ab);
    }
    d.active_artboard = dj.value("active_artboard", 0);
    for (const auto& it : dj.value("items", json::array())) d.items.push_back(item_from(it, next_id));
    for (const auto& id : dj.value("selection", json::array())) d.selection.push_back(id.get<std::int64_t>());
    s.documents.push_back(std::move(d));
  }
  s.active_document = j.value("active_document", 0);
  return s;
}

json scene_to_json(const Scene& s) {
  json a = json::object();
  a["version"] = s.version;
  a["installed"] = s.installed;
  if (s.quit_after_calls) a["quit_after_calls"] = s.quit_after_calls;
  json faults = json::array();
  for (const auto& f : s.faults) {
    json fj = json::object();
    fj["member"] = f.member;
    if (!f.access.empty()) fj["access"] = f.access;
    if (f.times >= 0) fj["times"] = f.times;
    if (f.hang_seconds > 0) fj["hang_seconds"] = f.hang_seconds;
    if (f.error) fj["error"] = *f.error;
    if (f.answer) fj["answer"] = *f.answer;
    if (f.no_file) fj["no_file"] = true;
    if (f.file_bytes) fj["file_bytes"] = *f.file_bytes;
    faults.push_back(fj);
  }
  if (!faults.empty()) a["faults"] = faults;
  json docs = json::array();
  for (const auto& d : s.documents) {
    json dj = json::object();
    dj["name"] = d.name;
    json abs = json::array();
    for (const auto& ab : d.artboards) abs.push_back({{"name", ab.name}, {"rect", rect_json(ab.rect)}});
    dj["artboards"] = abs;
    dj["active_artboard"] = d.active_artboard;
    json items = json::array();
    for (const auto& it : d.items) items.push_back(item_json(it));
    dj["items"] = items;
    dj["selection"] = d.selection;
    docs.push_back(dj);
  }
  json j = json::object();
  j["application"] = a;
  j["documents"] = docs;
  j["active_document"] = s.active_document;
  return j;
}

Scene load_scene(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read the scene file " + file.string());
  std::stringstream text;
  text << in.rdbuf();
  json j = json::parse(text.str(), nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("the scene file " + file.string() + " is not valid JSON");
  try {
    return scene_from_json(j);
  } catch (const json::exception& e) {
    throw std::runtime_error("the scene file " + file.string() + " is not a scene: " + e.what());
  }
}

void save_scene(const Scene& scene, const std::filesystem::path& file) {
  std::filesystem::path tmp = file;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write the scene file " + file.string());
    out << scene_to_json(scene).dump(2) << "\n";
    if (!out.flush()) throw std::runtime_error("cannot write the scene file " + file.string());
  }
  std::filesystem::rename(tmp, file);
}

Rect visible_bounds(const Item& it) {
  if (it.kind == "group") {
    if (it.items.empty()) return it.bounds;
    Rect u = visible_bounds(it.items.front());
    for (const auto& c : it.items) {
      Rect r = visible_bounds(c);
      u = {std::min(u[0], r[0]), std::max(u[1], r[1]), std::max(u[2], r[2]), std::min(u[3], r[3])};
    }
    return u;
  }
  Rect r = it.bounds;
  if (it.is_path() && it.stroked && it.stroke_width > 0) {
    double h = it.stroke_width / 2;
    r = {r[0] - h, r[1] + h, r[2] + h, r[3] - h};
  }
  return r;
}

void refresh_group_bounds(Item& it) {
  if (it.kind != "group") return;
  for (auto& c : it.items) refresh_group_bounds(c);
  if (it.items.empty()) return;
  Rect u = it.items.front().bounds;
  for (const auto& c : it.items)
    u = {std::min(u[0], c.bounds[0]), std::max(u[1], c.bounds[1]), std::max(u[2], c.bounds[2]),
         std::min(u[3], c.bounds[3])};
  it.bounds = u;
}

Item* find_item(std::vector<Item>& items, std::int64_t id) {
  for (auto& it : items) {
    if (it.id == id) return &it;
    if (Item* inner = find_item(it.items, id)) return inner;
  }
  return nullptr;
}

bool remove_item(std::vector<Item>& items, std::int64_t id) {
  for (auto i = items.begin(); i != items.end(); ++i) {
    if (i->id == id) {
      items.erase(i);
      return true;
    }
    if (remove_item(i->items, id)) {
      refresh_group_bounds(*i);
      return true;
    }
  }
  return false;
}

std::int64_t max_item_id(const Scene& scene) {
  std::int64_t m = 0;
  for (const auto& d : scene.documents) max_id(d.items, m);
  return m;
}

Rgb parse_color(const std::string& text) {
  std::string h = text;
  if (!h.empty() && h[0] == '#') h.erase(0, 1);
  using vl_text::hex_digit_value;
  if (h.size() == 3) {
    int r = hex_digit_value(h[0]), g = hex_digit_value(h[1]), b = hex_digit_value(h[2]);
    if (r >= 0 && g >= 0 && b >= 0) return {r * 17, g * 17, b * 17};
  } else if (h.size() == 6) {
    int v[6];
    bool ok = true;
    for (int i = 0; i < 6; ++i) ok = ok && (v[i] = hex_digit_value(h[static_cast<size_t>(i)])) >= 0;
    if (ok) return {v[0] * 16 + v[1], v[2] * 16 + v[3], v[4] * 16 + v[5]};
  }
  return {0, 0, 0};
}

std::string color_text(const Rgb& c) {
  char buf[8];
  snprintf(buf, sizeof buf, "#%02x%02x%02x", std::clamp(c.r, 0, 255), std::clamp(c.g, 0, 255), std::clamp(c.b, 0, 255));
  return buf;
}

void translate_item(Item& it, double dx, double dy) {
  it.bounds = {it.bounds[0] + dx, it.bounds[1] + dy, it.bounds[2] + dx, it.bounds[3] + dy};
  for (auto& ring : it.rings)
    for (auto& p : ring) p = {p[0] + dx, p[1] + dy};
  for (auto& c : it.items) translate_item(c, dx, dy);
}

void scale_item(Item& it, double sx, double sy, double cx, double cy) {
  auto x = [&](double v) { return cx + (v - cx) * sx; };
  auto y = [&](double v) { return cy + (v - cy) * sy; };
  Rect b = {x(it.bounds[0]), y(it.bounds[1]), x(it.bounds[2]), y(it.bounds[3])};
  // A negative factor mirrors the item; the rectangle stays ordered.
  it.bounds = {std::min(b[0], b[2]), std::max(b[1], b[3]), std::max(b[0], b[2]), std::min(b[1], b[3])};
  for (auto& ring : it.rings)
    for (auto& p : ring) p = {x(p[0]), y(p[1])};
  for (auto& c : it.items) scale_item(c, sx, sy, cx, cy);
}

}  // namespace sim_illustrator
