#include "standins/illustrator/svg.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <fstream>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <utility>

namespace sim_illustrator {

namespace {

struct Element {
  std::string name;
  std::map<std::string, std::string> attrs;
  std::vector<Element> children;

  std::string attr(const std::string& key, const std::string& fallback = "") const {
    auto f = attrs.find(key);
    return f == attrs.end() ? fallback : f->second;
  }
};

[[noreturn]] void not_svg() { throw std::runtime_error("it is not an SVG document"); }

std::string strip_prefix(const std::string& name) {
  auto colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// A small XML reader: elements and attributes; text, comments, processing instructions,
// declarations and CDATA are skipped.
class XmlReader {
 public:
  explicit XmlReader(const std::string& text) : s_(text) {}

  Element root() {
    std::vector<Element> stack;
    std::optional<Element> done;
    while (pos_ < s_.size()) {
      size_t lt = s_.find('<', pos_);
      if (lt == std::string::npos) break;
      pos_ = lt;
      if (starts("<?")) {
        skip_past("?>");
      } else if (starts("<!--")) {
        skip_past("-->");
      } else if (starts("<![CDATA[")) {
        skip_past("]]>");
      } else if (starts("<!")) {
        skip_declaration();
      } else if (starts("</")) {
        pos_ += 2;
        std::string name = read_name();
        skip_past(">");
        if (stack.empty() || stack.back().name != name) not_svg();
        Element e = std::move(stack.back());
        stack.pop_back();
        if (stack.empty()) {
          if (done) not_svg();
          done = std::move(e);
        } else {
          stack.back().children.push_back(std::move(e));
        }
      } else {
        ++pos_;
        Element e;
        e.name = read_name();
        if (e.name.empty()) not_svg();
        bool closed = false;
        for (;;) {
          skip_space();
          if (pos_ >= s_.size()) not_svg();
          if (starts("/>")) {
            pos_ += 2;
            closed = true;
            break;
          }
          if (s_[pos_] == '>') {
            ++pos_;
            break;
          }
          std::string key = read_name();
          if (key.empty()) not_svg();
          skip_space();
          if (pos_ >= s_.size() || s_[pos_] != '=') not_svg();
          ++pos_;
          skip_space();
          if (pos_ >= s_.size() || (s_[pos_] != '"' && s_[pos_] != '\'')) not_svg();
          char q = s_[pos_++];
          size_t end = s_.find(q, pos_);
          if (end == std::string::npos) not_svg();
          e.attrs[key] = s_.substr(pos_, end - pos_);
          pos_ = end + 1;
        }
        if (closed) {
          if (stack.empty()) {
            if (done) not_svg();
            done = std::move(e);
          } else {
            stack.back().children.push_back(std::move(e));
          }
        } else {
          stack.push_back(std::move(e));
        }
      }
    }
    if (!stack.empty() || !done) not_svg();
    return std::move(*done);
  }

 private:
  bool starts(const char* p) const { return s_.compare(pos_, std::strlen(p), p) == 0; }
  void skip_past(const char* p) {
    size_t f = s_.find(p, pos_);
    if (f == std::string::npos) not_svg();
    pos_ = f + std::strlen(p);
  }
  void skip_declaration() {
    // A DOCTYPE may hold an internal subset in brackets.
    int depth = 0;
    for (; pos_ < s_.size(); ++pos_) {
      if (s_[pos_] == '[') ++depth;
      if (s_[pos_] == ']') --depth;
      if (s_[pos_] == '>' && depth <= 0) {
        ++pos_;
        return;
      }
    }
    not_svg();
  }
  void skip_space() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }
  std::string read_name() {
    size_t start = pos_;
    while (pos_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (std::isalnum(c) || c == ':' || c == '-' || c == '_' || c == '.' || c >= 0x80) {
        ++pos_;
      } else {
        break;
      }
    }
    return s_.substr(start, pos_ - start);
  }

  const std::string& s_;
  size_t pos_ = 0;
};

// Numbers in attribute lists: separated by blanks or commas, or simply by a sign or a second
// decimal point. The scanner holds its own copy of the text, because callers hand it
// temporaries (an attribute's value, a part of a colour).
class NumberScanner {
 public:
  explicit NumberScanner(std::string s) : s_(std::move(s)) {}
  void skip_separators() {
    while (pos_ < s_.size() && (std::isspace(static_cast<unsigned char>(s_[pos_])) || s_[pos_] == ',')) ++pos_;
  }
  bool at_number() {
    skip_separators();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '+' || c == '.';
  }
  bool next(double& out) {
    if (!at_number()) return false;
    size_t start = pos_;
    if (s_[pos_] == '-' || s_[pos_] == '+') ++pos_;
    bool dot = false;
    while (pos_ < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[pos_])) || (s_[pos_] == '.' && !dot))) {
      if (s_[pos_] == '.') dot = true;
      ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      size_t save = pos_++;
      if (pos_ < s_.size() && (s_[pos_] == '-' || s_[pos_] == '+')) ++pos_;
      if (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) {
        while (pos_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[pos_]))) ++pos_;
      } else {
        pos_ = save;
      }
    }
    std::string text = s_.substr(start, pos_ - start);
    if (text == "-" || text == "+" || text == "." || text.empty()) return false;
    out = std::strtod(text.c_str(), nullptr);
    return true;
  }
  // A path command letter, or 0 when the next token is not one.
  char command() {
    skip_separators();
    if (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_]))) return s_[pos_++];
    return 0;
  }
  bool done() {
    skip_separators();
    return pos_ >= s_.size();
  }
  void skip_one() { ++pos_; }

 private:
  std::string s_;
  size_t pos_ = 0;
};

double length(const std::string& text, double fallback) {
  NumberScanner ns(text);
  double v = 0;
  if (!ns.next(v)) return fallback;
  size_t unit_at = text.find_first_not_of("0123456789+-.eE \t");
  if (unit_at == std::string::npos) return v;
  std::string unit = text.substr(unit_at);
  if (unit.rfind("pt", 0) == 0) return v;
  if (unit.rfind("in", 0) == 0) return v * 72;
  if (unit.rfind("mm", 0) == 0) return v * 72 / 25.4;
  if (unit.rfind("cm", 0) == 0) return v * 72 / 2.54;
  if (unit.rfind("%", 0) == 0) return fallback;
  return v;  // px and user units: one point each, as Illustrator reads them
}

// An affine map: x' = a x + c y + e, y' = b x + d y + f (SVG's matrix order).
struct Affine {
  double a = 1, b = 0, c = 0, d = 1, e = 0, f = 0;
  Point apply(double x, double y) const { return {a * x + c * y + e, b * x + d * y + f}; }
  Affine then(const Affine& o) const {  // this first, then o
    return {o.a * a + o.c * b, o.b * a + o.d * b, o.a * c + o.c * d, o.b * c + o.d * d, o.a * e + o.c * f + o.e,
            o.b * e + o.d * f + o.f};
  }
  bool axis_aligned() const { return b == 0 && c == 0 && a > 0 && d != 0; }
};

Affine parse_transform(const std::string& text) {
  Affine total;
  size_t pos = 0;
  std::vector<Affine> parts;
  while (pos < text.size()) {
    size_t open = text.find('(', pos);
    if (open == std::string::npos) break;
    size_t close = text.find(')', open);
    if (close == std::string::npos) break;
    std::string name = text.substr(pos, open - pos);
    name.erase(std::remove_if(name.begin(), name.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) || ch == ','; }),
               name.end());
    std::string args_text = text.substr(open + 1, close - open - 1);
    NumberScanner ns(args_text);
    std::vector<double> v;
    double x;
    while (ns.next(x)) v.push_back(x);
    Affine m;
    if (name == "translate" && !v.empty()) {
      m.e = v[0];
      m.f = v.size() > 1 ? v[1] : 0;
    } else if (name == "scale" && !v.empty()) {
      m.a = v[0];
      m.d = v.size() > 1 ? v[1] : v[0];
    } else if (name == "matrix" && v.size() == 6) {
      m = {v[0], v[1], v[2], v[3], v[4], v[5]};
    } else if (name == "rotate" && !v.empty()) {
      double r = v[0] * 3.14159265358979323846 / 180, cx = v.size() > 2 ? v[1] : 0, cy = v.size() > 2 ? v[2] : 0;
      Affine to{1, 0, 0, 1, -cx, -cy}, rot{std::cos(r), std::sin(r), -std::sin(r), std::cos(r), 0, 0}, back{1, 0, 0, 1, cx, cy};
      m = to.then(rot).then(back);
    }
    parts.push_back(m);
    pos = close + 1;
  }
  // The list applies right to left: the last transform acts on the coordinates first.
  for (auto i = parts.rbegin(); i != parts.rend(); ++i) total = total.then(*i);
  return total;
}

struct Style {
  std::string fill = "black";
  std::string stroke = "none";
  double stroke_width = 1;
};

std::optional<Rgb> color(const std::string& raw) {
  std::string t = raw;
  t.erase(std::remove_if(t.begin(), t.end(), [](char ch) { return std::isspace(static_cast<unsigned char>(ch)); }), t.end());
  std::transform(t.begin(), t.end(), t.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  if (t == "none" || t == "transparent") return std::nullopt;
  if (!t.empty() && t[0] == '#') return parse_color(t);
  if (t.rfind("rgb(", 0) == 0) {
    NumberScanner ns(t.substr(4));
    double r = 0, g = 0, b = 0;
    ns.next(r), ns.next(g), ns.next(b);
    return Rgb{static_cast<int>(r), static_cast<int>(g), static_cast<int>(b)};
  }
  static const std::map<std::string, Rgb> named = {
      {"black", {0, 0, 0}},     {"white", {255, 255, 255}}, {"red", {255, 0, 0}},      {"green", {0, 128, 0}},
      {"lime", {0, 255, 0}},    {"blue", {0, 0, 255}},      {"yellow", {255, 255, 0}}, {"orange", {255, 165, 0}},
      {"purple", {128, 0, 128}}, {"gray", {128, 128, 128}}, {"grey", {128, 128, 128}}, {"navy", {0, 0, 128}},
      {"teal", {0, 128, 128}},  {"silver", {192, 192, 192}}, {"maroon", {128, 0, 0}},  {"pink", {255, 192, 203}}};
  auto f = named.find(t);
  return f == named.end() ? Rgb{0, 0, 0} : f->second;
}

Style style_of(const Element& e, Style inherited) {
  auto apply = [&](const std::string& key, const std::string& value) {
    if (key == "fill") inherited.fill = value;
    if (key == "stroke") inherited.stroke = value;
    if (key == "stroke-width") inherited.stroke_width = length(value, 1);
  };
  for (const char* key : {"fill", "stroke", "stroke-width"})
    if (e.attrs.count(key)) apply(key, e.attrs.at(key));
  std::stringstream declarations(e.attr("style"));
  std::string decl;
  while (std::getline(declarations, decl, ';')) {
    auto colon = decl.find(':');
    if (colon == std::string::npos) continue;
    auto trim = [](std::string s) {
      s.erase(0, s.find_first_not_of(" \t\n\r"));
      s.erase(s.find_last_not_of(" \t\n\r") + 1);
      return s;
    };
    apply(trim(decl.substr(0, colon)), trim(decl.substr(colon + 1)));
  }
  return inherited;
}

void apply_style(Item& it, const Style& st, double scale) {
  auto fill = color(st.fill);
  it.filled = fill.has_value();
  if (fill) it.fill = *fill;
  auto stroke = color(st.stroke);
  it.stroked = stroke.has_value();
  if (stroke) it.stroke = *stroke;
  it.stroke_width = st.stroke_width * scale;
}

Rect bounds_of(const std::vector<std::vector<Point>>& rings) {
  double l = 1e300, t = -1e300, r = -1e300, b = 1e300;
  for (const auto& ring : rings)
    for (const auto& p : ring) {
      l = std::min(l, p[0]), r = std::max(r, p[0]);
      b = std::min(b, p[1]), t = std::max(t, p[1]);
    }
  return {l, t, r, b};
}

std::vector<std::vector<Point>> path_rings(const std::string& d) {
  std::vector<std::vector<Point>> rings;
  NumberScanner ns(d);
  double cx = 0, cy = 0, sx = 0, sy = 0, lcx = 0, lcy = 0;  // current, subpath start, last control
  char cmd = 0, prev = 0;
  auto ring = [&]() -> std::vector<Point>& {
    if (rings.empty()) rings.push_back({{cx, cy}});
    return rings.back();
  };
  auto line_to = [&](double x, double y) {
    ring().push_back({x, y});
    cx = x, cy = y;
  };
  auto cubic = [&](double x1, double y1, double x2, double y2, double x, double y) {
    for (int i = 1; i <= 8; ++i) {
      double t = i / 8.0, u = 1 - t;
      ring().push_back({u * u * u * cx + 3 * u * u * t * x1 + 3 * u * t * t * x2 + t * t * t * x,
                        u * u * u * cy + 3 * u * u * t * y1 + 3 * u * t * t * y2 + t * t * t * y});
    }
    lcx = x2, lcy = y2, cx = x, cy = y;
  };
  auto quad = [&](double x1, double y1, double x, double y) {
    for (int i = 1; i <= 8; ++i) {
      double t = i / 8.0, u = 1 - t;
      ring().push_back({u * u * cx + 2 * u * t * x1 + t * t * x, u * u * cy + 2 * u * t * y1 + t * t * y});
    }
    lcx = x1, lcy = y1, cx = x, cy = y;
  };
  while (!ns.done()) {
    char c = ns.command();
    if (c != 0) {
      cmd = c;
    } else if (cmd == 0) {
      break;  // numbers before any command: the rest is not a path
    } else if (!ns.at_number()) {
      ns.skip_one();
      continue;
    }
    bool rel = std::islower(static_cast<unsigned char>(cmd));
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(cmd)));
    double ox = rel ? cx : 0, oy = rel ? cy : 0;
    double v[7];
    auto take = [&](int n) {
      for (int i = 0; i < n; ++i)
        if (!ns.next(v[i])) return false;
      return true;
    };
    if (up == 'Z') {
      cx = sx, cy = sy;
      prev = 'Z';
      cmd = 0;
      continue;
    }
    if (up == 'M') {
      if (!take(2)) break;
      cx = ox + v[0], cy = oy + v[1];
      sx = cx, sy = cy;
      rings.push_back({{cx, cy}});
      cmd = rel ? 'l' : 'L';  // further pairs are lines
    } else if (up == 'L') {
      if (!take(2)) break;
      line_to(ox + v[0], oy + v[1]);
    } else if (up == 'H') {
      if (!take(1)) break;
      line_to(ox + v[0], cy);
    } else if (up == 'V') {
      if (!take(1)) break;
      line_to(cx, (rel ? cy : 0) + v[0]);
    } else if (up == 'C') {
      if (!take(6)) break;
      cubic(ox + v[0], oy + v[1], ox + v[2], oy + v[3], ox + v[4], oy + v[5]);
    } else if (up == 'S') {
      if (!take(4)) break;
      bool smooth = prev == 'C' || prev == 'S';
      cubic(smooth ? 2 * cx - lcx : cx, smooth ? 2 * cy - lcy : cy, ox + v[0], oy + v[1], ox + v[2], oy + v[3]);
    } else if (up == 'Q') {
      if (!take(4)) break;
      quad(ox + v[0], oy + v[1], ox + v[2], oy + v[3]);
    } else if (up == 'T') {
      if (!take(2)) break;
      bool smooth = prev == 'Q' || prev == 'T';
      quad(smooth ? 2 * cx - lcx : cx, smooth ? 2 * cy - lcy : cy, ox + v[0], oy + v[1]);
    } else if (up == 'A') {
      if (!take(7)) break;
      line_to(ox + v[5], oy + v[6]);  // arcs are drawn as their chord
    } else {
      break;
    }
    prev = up;
  }
  rings.erase(std::remove_if(rings.begin(), rings.end(), [](const auto& r) { return r.size() < 2; }), rings.end());
  return rings;
}

class Converter {
 public:
  Converter(double height, Affine root) : height_(height), root_(root) {}

  std::optional<Item> convert(const Element& e, const Affine& parent, const Style& inherited) {
    std::string name = strip_prefix(e.name);
    Affine m = parse_transform(e.attr("transform")).then(parent);
    Style st = style_of(e, inherited);
    double scale = std::sqrt(std::abs(m.a * m.d - m.b * m.c));
    auto num = [&](const char* key) { return length(e.attr(key), 0); };
    Item it;
    it.name = e.attr("id");
    if (name == "g" || name == "a" || name == "switch") {
      it.kind = "group";
      for (const auto& c : e.children)
        if (auto child = convert(c, m, st)) it.items.push_back(std::move(*child));
      if (it.items.empty()) return std::nullopt;
      refresh_group_bounds(it);
      return it;
    }
    std::vector<std::vector<Point>> rings;
    bool box_shape = false;
    Rect box{};
    if (name == "rect" || name == "ellipse" || name == "circle") {
      double x, y, w, h;
      if (name == "rect") {
        x = num("x"), y = num("y"), w = num("width"), h = num("height");
      } else {
        double rx = name == "circle" ? num("r") : num("rx"), ry = name == "circle" ? num("r") : num("ry");
        x = num("cx") - rx, y = num("cy") - ry, w = 2 * rx, h = 2 * ry;
      }
      if (w <= 0 || h <= 0) return std::nullopt;
      Affine page = m.then(root_);
      if (page.axis_aligned()) {
        Point a = to_page(page, x, y), b = to_page(page, x + w, y + h);
        box = {std::min(a[0], b[0]), std::max(a[1], b[1]), std::max(a[0], b[0]), std::min(a[1], b[1])};
        box_shape = true;
      } else {
        std::vector<Point> pts;
        if (name == "rect") {
          pts = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
        } else {
          for (int i = 0; i < 48; ++i) {
            double t = i * 2 * 3.14159265358979323846 / 48;
            pts.push_back({x + w / 2 + w / 2 * std::cos(t), y + h / 2 + h / 2 * std::sin(t)});
          }
        }
        rings.push_back(pts);
      }
      it.kind = box_shape ? (name == "rect" ? "rect" : "ellipse") : "polygon";
    } else if (name == "line") {
      rings.push_back({{num("x1"), num("y1")}, {num("x2"), num("y2")}});
      st.fill = "none";
      it.kind = "polygon";
    } else if (name == "polygon" || name == "polyline") {
      NumberScanner ns(e.attr("points"));
      std::vector<Point> pts;
      double x, y;
      while (ns.next(x) && ns.next(y)) pts.push_back({x, y});
      if (pts.size() < 2) return std::nullopt;
      rings.push_back(pts);
      it.kind = "polygon";
    } else if (name == "path") {
      rings = path_rings(e.attr("d"));
      if (rings.empty()) return std::nullopt;
      it.kind = "polygon";
    } else {
      return std::nullopt;  // not artwork: defs, metadata, styles, text and the like
    }
    apply_style(it, st, scale * std::sqrt(std::abs(root_.a * root_.d)));
    if (box_shape) {
      it.bounds = box;
    } else {
      Affine page = m.then(root_);
      for (auto& ring : rings)
        for (auto& p : ring) p = to_page(page, p[0], p[1]);
      it.rings = std::move(rings);
      it.bounds = bounds_of(it.rings);
    }
    return it;
  }

 private:
  Point to_page(const Affine& m, double x, double y) const {
    Point p = m.apply(x, y);
    return {p[0], height_ - p[1]};
  }

  double height_;
  Affine root_;
};

}  // namespace

SvgArt parse_svg(const std::string& text) {
  Element root = XmlReader(text).root();
  if (strip_prefix(root.name) != "svg") not_svg();
  SvgArt art;
  double vx = 0, vy = 0, vw = 0, vh = 0;
  {
    NumberScanner ns(root.attr("viewBox"));
    double v[4];
    bool ok = true;
    for (double& x : v) ok = ok && ns.next(x);
    if (ok && v[2] > 0 && v[3] > 0) vx = v[0], vy = v[1], vw = v[2], vh = v[3];
  }
  art.width = length(root.attr("width"), vw > 0 ? vw : 612);
  art.height = length(root.attr("height"), vh > 0 ? vh : 792);
  Affine user;
  if (vw > 0 && vh > 0) user = {art.width / vw, 0, 0, art.height / vh, -vx * art.width / vw, -vy * art.height / vh};
  Converter conv(art.height, user);
  for (const auto& c : root.children)
    if (auto it = conv.convert(c, Affine{}, Style{})) art.items.push_back(std::move(*it));
  return art;
}

SvgArt read_svg(const std::filesystem::path& file) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) throw std::runtime_error("the file does not exist");
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("the file cannot be read");
  std::stringstream s;
  s << in.rdbuf();
  return parse_svg(s.str());
}

}  // namespace sim_illustrator
