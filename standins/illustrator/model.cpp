// The simulated Illustrator's object model and its process-wide state.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <thread>

#include "platform/mutex.h"
#include "standins/illustrator/render.h"
#include "standins/illustrator/script.h"
#include "standins/illustrator/sim.h"
#include "standins/illustrator/svg.h"
#include "text/ascii.h"
#include "text/path_utf8.h"

namespace sim_illustrator {

namespace {

namespace automation = vl_platform::automation;
using automation::AutomationError;
using automation::List;
using automation::Object;
using automation::Value;
using nlohmann::json;

constexpr std::int32_t kUnknownName = static_cast<std::int32_t>(0x80020006);
constexpr std::int32_t kServerUnavailable = static_cast<std::int32_t>(0x800706BA);
constexpr std::int32_t kInvalidClassString = static_cast<std::int32_t>(0x800401F3);
constexpr std::int32_t kClassNotRegistered = static_cast<std::int32_t>(0x80040154);
constexpr std::int32_t kBadArgument = static_cast<std::int32_t>(0x80070057);

// The one lock of the process-wide state. A global rather than a member of State, so that the
// functions of the object model can name it in their annotations.
vl_platform::Mutex sim_lock;

struct State {
  std::optional<std::filesystem::path> chosen VL_GUARDED_BY(sim_lock);  // by use_scene()
  std::optional<std::filesystem::path> file VL_GUARDED_BY(sim_lock);    // the scene file in use, once loaded
  bool loaded VL_GUARDED_BY(sim_lock) = false;
  Scene scene VL_GUARDED_BY(sim_lock);
  std::filesystem::file_time_type seen_time VL_GUARDED_BY(sim_lock){};
  std::uintmax_t seen_size VL_GUARDED_BY(sim_lock) = 0;
  std::vector<int> fault_left VL_GUARDED_BY(sim_lock);
  std::uint64_t next_instance VL_GUARDED_BY(sim_lock) = 1;
  std::uint64_t instance VL_GUARDED_BY(sim_lock) = 0;
  bool running VL_GUARDED_BY(sim_lock) = false;
  int launches VL_GUARDED_BY(sim_lock) = 0;
  std::int64_t calls VL_GUARDED_BY(sim_lock) = 0;
  bool quit_armed VL_GUARDED_BY(sim_lock) = false;
  std::int64_t next_doc_uid VL_GUARDED_BY(sim_lock) = 1;
};

State& state() {
  static State s;
  return s;
}

std::filesystem::path base_dir(const State& s) VL_REQUIRES(sim_lock) {
  return s.file ? s.file->parent_path() : std::filesystem::current_path();
}

void number_documents(State& s) VL_REQUIRES(sim_lock) {
  for (auto& d : s.scene.documents) d.uid = s.next_doc_uid++;
}

void adopt(State& s, Scene scene) VL_REQUIRES(sim_lock) {
  s.scene = std::move(scene);
  s.fault_left.clear();
  for (const auto& f : s.scene.faults) s.fault_left.push_back(f.times);
  number_documents(s);
}

void remember_stamp(State& s) VL_REQUIRES(sim_lock) {
  std::error_code ec;
  s.seen_time = std::filesystem::last_write_time(*s.file, ec);
  s.seen_size = std::filesystem::file_size(*s.file, ec);
}

void load_locked(State& s) VL_REQUIRES(sim_lock) {
  if (s.loaded) return;
  std::optional<std::filesystem::path> file = s.chosen;
  if (!file) {
    const char* env = std::getenv(SCENE_ENV);
    if (env != nullptr && *env != '\0') file = vl_text::path_from_utf8(env);
  }
  s.file = file;
  if (!file) {
    // Without a scene there is no Illustrator on this machine.
    Scene none;
    none.installed = false;
    adopt(s, std::move(none));
  } else {
    adopt(s, load_scene(*file));
    remember_stamp(s);
  }
  s.loaded = true;
}

// Reads the scene again when someone else changed the file since it was last read or saved.
// Open documents keep their handles by position.
void sync_locked(State& s) VL_REQUIRES(sim_lock) {
  if (!s.file) return;
  std::error_code ec;
  auto t = std::filesystem::last_write_time(*s.file, ec);
  if (ec) return;
  auto size = std::filesystem::file_size(*s.file, ec);
  if (ec || (t == s.seen_time && size == s.seen_size)) return;
  try {
    Scene fresh = load_scene(*s.file);
    std::vector<std::int64_t> uids;
    for (const auto& d : s.scene.documents) uids.push_back(d.uid);
    adopt(s, std::move(fresh));
    for (size_t i = 0; i < s.scene.documents.size() && i < uids.size(); ++i) s.scene.documents[i].uid = uids[i];
    remember_stamp(s);
  } catch (const std::exception&) {
    // A half-written file is read on a later access.
  }
}

void save_locked(State& s) VL_REQUIRES(sim_lock) {
  if (!s.file) return;
  try {
    save_scene(s.scene, *s.file);
    remember_stamp(s);
  } catch (const std::exception&) {
    // The state in memory stays right; the next change tries again.
  }
}

Value to_value(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return Value(j.get<bool>());
    case json::value_t::number_integer: return Value(j.get<std::int64_t>());
    case json::value_t::number_unsigned: return Value(static_cast<std::int64_t>(j.get<std::uint64_t>()));
    case json::value_t::number_float: return Value(j.get<double>());
    case json::value_t::string: return Value(j.get<std::string>());
    case json::value_t::array: {
      List l;
      for (const auto& e : j) l.push_back(to_value(e));
      return Value(std::move(l));
    }
    default: return Value();
  }
}

Value rect_value(const Rect& r) { return Value(List{Value(r[0]), Value(r[1]), Value(r[2]), Value(r[3])}); }

Rect rect_arg(const Value& v) {
  const List& l = v.as_list();
  if (l.size() < 4) throw AutomationError("A rectangle needs four numbers.", kBadArgument);
  Rect r{};
  for (size_t i = 0; i < 4; ++i) r[i] = l[i].to_double();
  return r;
}

const Value& arg(const List& args, size_t i) {
  if (i >= args.size()) throw AutomationError("Invalid number of parameters.", static_cast<std::int32_t>(0x8002000E));
  return args[i];
}

// One member access: the scripted fault that applies to it, if any. The caller holds the lock
// from the checks to the end of the member's work.
struct Access {
  std::optional<Fault> fault;
};

Access enter(std::uint64_t instance, std::string_view member, const char* kind) VL_REQUIRES(sim_lock) {
  State& s = state();
  Access a;
  auto alive = [&]() VL_REQUIRES(sim_lock) { return s.running && instance == s.instance; };
  if (!alive()) throw AutomationError("The RPC server is unavailable.", kServerUnavailable);
  sync_locked(s);
  ++s.calls;
  if (s.quit_armed && s.calls > s.scene.quit_after_calls) {
    s.running = false;
    s.quit_armed = false;
    throw AutomationError("The RPC server is unavailable.", kServerUnavailable);
  }
  std::string name = vl_text::ascii_lower(member);
  for (size_t i = 0; i < s.scene.faults.size(); ++i) {
    const Fault& f = s.scene.faults[i];
    if (vl_text::ascii_lower(f.member) != name || (!f.access.empty() && f.access != kind) ||
        s.fault_left[i] == 0) {
      continue;
    }
    if (s.fault_left[i] > 0) --s.fault_left[i];
    a.fault = f;
    break;
  }
  if (a.fault && a.fault->hang_seconds > 0) {
    sim_lock.unlock();
    std::this_thread::sleep_for(std::chrono::duration<double>(a.fault->hang_seconds));
    sim_lock.lock();
    if (!alive()) throw AutomationError("The RPC server is unavailable.", kServerUnavailable);
  }
  if (a.fault && a.fault->error) throw AutomationError(*a.fault->error);
  return a;
}

[[noreturn]] void unknown(std::string_view member) { throw AutomationError("Unknown name.", kUnknownName); }

// The simulator's own time, for benchmarks that tell it from its caller's: when the environment
// variable VL_SIM_ILLUSTRATOR_TIMES names a file, every member access appends to it one line,
// "<get|put|call> <member> <microseconds>", the time from its start to the end of its work (a
// scene save included), written once the access is over. Unset: nothing is measured.
class MemberTimer {
 public:
  MemberTimer(const char* kind, std::string_view member) : kind_(kind), member_(member) {}
  ~MemberTimer() {
    static const char* const file = std::getenv("VL_SIM_ILLUSTRATOR_TIMES");
    if (file == nullptr || *file == '\0') return;
    auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_);
    if (std::FILE* f = std::fopen(file, "a")) {
      std::fprintf(f, "%s %.*s %lld\n", kind_, static_cast<int>(member_.size()), member_.data(),
                   static_cast<long long>(us.count()));
      std::fclose(f);
    }
  }
  MemberTimer(const MemberTimer&) = delete;
  MemberTimer& operator=(const MemberTimer&) = delete;

 private:
  const char* kind_;
  std::string_view member_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

class SimObject : public automation::ObjectImpl {
 public:
  explicit SimObject(std::uint64_t instance) : instance_(instance) {}

  Value get(std::string_view member) final {
    MemberTimer timer("get", member);
    vl_platform::MutexLock hold(sim_lock);
    Access a = enter(instance_, member, "get");
    if (a.fault && a.fault->answer) return to_value(*a.fault->answer);
    return do_get(vl_text::ascii_lower(member), a);
  }
  void put(std::string_view member, const Value& value) final {
    MemberTimer timer("put", member);
    vl_platform::MutexLock hold(sim_lock);
    Access a = enter(instance_, member, "put");
    if (a.fault && a.fault->answer) return;
    do_put(vl_text::ascii_lower(member), value, a);
    save_locked(state());
  }
  Value call(std::string_view member, const List& args) final {
    MemberTimer timer("call", member);
    vl_platform::MutexLock hold(sim_lock);
    Access a = enter(instance_, member, "call");
    if (a.fault && a.fault->answer) return to_value(*a.fault->answer);
    return do_call(vl_text::ascii_lower(member), args, a);
  }

 protected:
  virtual Value do_get(const std::string& m, Access&) VL_REQUIRES(sim_lock) { unknown(m); }
  virtual void do_put(const std::string& m, const Value&, Access&) VL_REQUIRES(sim_lock) { unknown(m); }
  // A member called without arguments may be a property, as COM's dispatch allows.
  virtual Value do_call(const std::string& m, const List& args, Access& a) VL_REQUIRES(sim_lock) {
    if (args.empty()) return do_get(m, a);
    unknown(m);
  }

  std::uint64_t instance_;
};

Document& document(std::int64_t uid) VL_REQUIRES(sim_lock) {
  for (auto& d : state().scene.documents)
    if (d.uid == uid) return d;
  throw AutomationError("The document is no longer open.");
}

Object make_document(std::uint64_t inst, std::int64_t uid);
Object make_item(std::uint64_t inst, std::int64_t doc, std::int64_t id);

std::int64_t next_item_id() VL_REQUIRES(sim_lock) { return max_item_id(state().scene) + 1; }

class ColorObj : public SimObject {
 public:
  using SimObject::SimObject;
  ColorObj(std::uint64_t inst, Rgb c) : SimObject(inst), c_(c) {}
  Rgb color() const { return c_; }

 protected:
  Value do_get(const std::string& m, Access& a) override VL_REQUIRES(sim_lock) {
    if (m == "red") return Value(static_cast<double>(c_.r));
    if (m == "green") return Value(static_cast<double>(c_.g));
    if (m == "blue") return Value(static_cast<double>(c_.b));
    return SimObject::do_get(m, a);
  }
  void do_put(const std::string& m, const Value& v, Access& a) override VL_REQUIRES(sim_lock) {
    int x = static_cast<int>(std::lround(std::clamp(v.to_double(), 0.0, 255.0)));
    if (m == "red") c_.r = x;
    else if (m == "green") c_.g = x;
    else if (m == "blue") c_.b = x;
    else SimObject::do_put(m, v, a);
  }

 private:
  Rgb c_{};
};

class OptionsObj : public SimObject {
 public:
  using SimObject::SimObject;
  int resolution = 150;
  bool antialias = false;
  bool transparency = false;

 protected:
  Value do_get(const std::string& m, Access& a) override VL_REQUIRES(sim_lock) {
    if (m == "resolution") return Value(static_cast<double>(resolution));
    if (m == "antialiasing") return Value(antialias);
    if (m == "transparency") return Value(transparency);
    return SimObject::do_get(m, a);
  }
  void do_put(const std::string& m, const Value& v, Access& a) override VL_REQUIRES(sim_lock) {
    if (m == "resolution") {
      double r = v.to_double();
      if (!(r >= 1 && r <= 2400)) throw AutomationError("The resolution must be between 1 and 2400.", kBadArgument);
      resolution = static_cast<int>(r);
    } else if (m == "antialiasing") {
      antialias = !v.is_falsy();
    } else if (m == "transparency") {
      transparency = !v.is_falsy();
    } else {
      SimObject::do_put(m, v, a);
    }
  }
};

class ItemObj : public SimObject {
 public:
  ItemObj(std::uint64_t inst, std::int64_t doc, std::int64_t id) : SimObject(inst), doc_(doc), id_(id) {}
  std::int64_t doc() const { return doc_; }
  std::int64_t id() const { return id_; }

 protected:
  Item& item() VL_REQUIRES(sim_lock) {
    Item* it = find_item(document(doc_).items, id_);
    if (it == nullptr) throw AutomationError("The object has been deleted.");
    return *it;
  }

  Value do_get(const std::string& m, Access& a) override VL_REQUIRES(sim_lock) {
    Item& it = item();
    Rect vb = visible_bounds(it);
    if (m == "name") return Value(it.name);
    if (m == "visiblebounds") return it.visible_bounds ? to_value(*it.visible_bounds) : rect_value(vb);
    if (m == "geometricbounds") return rect_value(it.bounds);
    if (m == "left") return Value(vb[0]);
    if (m == "top") return Value(vb[1]);
    if (m == "width") return Value(vb[2] - vb[0]);
    if (m == "height") return Value(vb[1] - vb[3]);
    if (m == "typename")
      return Value(it.kind == "group" ? "GroupItem" : it.kind == "placed" ? "PlacedItem" : "PathItem");
    if (it.is_path()) {
      if (m == "filled") return Value(it.filled);
      if (m == "stroked") return Value(it.stroked);
      if (m == "strokewidth") return Value(it.stroke_width);
      if (m == "strokecolor") return Value(Object(std::make_shared<ColorObj>(instance_, it.stroke)));
      if (m == "fillcolor") return Value(Object(std::make_shared<ColorObj>(instance_, it.fill)));
    }
    if (it.kind == "placed" && m == "file") return Value(it.file);
    return SimObject::do_get(m, a);
  }

  void do_put(const std::string& m, const Value& v, Access& a) override VL_REQUIRES(sim_lock) {
    Item& it = item();
    Rect vb = visible_bounds(it);
    if (m == "name") {
      it.name = v.to_text();
    } else if (m == "left") {
      translate_item(it, finite(v) - vb[0], 0);
    } else if (m == "top") {
      translate_item(it, 0, finite(v) - vb[1]);
    } else if (it.is_path() && m == "filled") {
      it.filled = !v.is_falsy();
    } else if (it.is_path() && m == "stroked") {
      it.stroked = !v.is_falsy();
    } else if (it.is_path() && m == "strokewidth") {
      it.stroke_width = std::max(0.0, finite(v));
    } else if (it.is_path() && (m == "strokecolor" || m == "fillcolor")) {
      auto* c = v.is_object() ? dynamic_cast<ColorObj*>(v.as_object().impl()) : nullptr;
      if (c == nullptr) throw AutomationError("Type mismatch.", static_cast<std::int32_t>(0x80020005));
      (m == "strokecolor" ? it.stroke : it.fill) = c->color();
    } else if (it.kind == "placed" && m == "file") {
      place_file(it, v.to_text());
    } else {
      SimObject::do_put(m, v, a);
    }
    for (auto& top : document(doc_).items) refresh_group_bounds(top);
  }

  Value do_call(const std::string& m, const List& args, Access& a) override VL_REQUIRES(sim_lock) {
    Document& d = document(doc_);
    Item& it = item();
    if (m == "delete") {
      remove_item(d.items, id_);
      d.selection.erase(std::remove(d.selection.begin(), d.selection.end(), id_), d.selection.end());
      save_locked(state());
      return Value();
    }
    if (m == "resize") {
      double sx = arg(args, 0).to_double() / 100, sy = arg(args, 1).to_double() / 100;
      if (!std::isfinite(sx) || !std::isfinite(sy) || sx == 0 || sy == 0)
        throw AutomationError("Illegal argument: the scale must be a finite, non-zero percentage.", kBadArgument);
      Rect b = it.bounds;
      scale_item(it, sx, sy, (b[0] + b[2]) / 2, (b[1] + b[3]) / 2);
      for (auto& top : d.items) refresh_group_bounds(top);
      save_locked(state());
      return Value();
    }
    return SimObject::do_call(m, args, a);
  }

 private:
  static double finite(const Value& v) {
    double d = v.to_double();
    if (!std::isfinite(d)) throw AutomationError("Illegal argument: a position must be a finite number.", kBadArgument);
    return d;
  }

  void place_file(Item& it, const std::string& text) VL_REQUIRES(sim_lock) {
    std::filesystem::path p = vl_text::path_from_utf8(text);
    if (p.is_relative()) p = base_dir(state()) / p;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(p, ec)) throw AutomationError("The file could not be found.");
    auto [w, h] = image_size(p);
    if (w <= 0 || h <= 0) throw AutomationError("Can't place the file: it is not an image format Illustrator reads.");
    double cx = (it.bounds[0] + it.bounds[2]) / 2, cy = (it.bounds[1] + it.bounds[3]) / 2;
    // A placed pixel measures one point, as for an image of 72 pixels per inch.
    it.bounds = {cx - w / 2.0, cy + h / 2.0, cx + w / 2.0, cy - h / 2.0};
    it.file = text;
  }

  std::int64_t doc_;
  std::int64_t id_;
};

class ArtboardObj : public SimObject {
 public:
  ArtboardObj(std::uint64_t inst, std::int64_t doc, size_t index) : SimObject(inst), doc_(doc), index_(index) {}

 protected:
  Artboard& artboard() VL_REQUIRES(sim_lock) {
    Document& d = document(doc_);
    if (index_ >= d.artboards.size()) throw AutomationError("The artboard no longer exists.");
    return d.artboards[index_];
  }
  Value do_get(const std::string& m, Access& a) override VL_REQUIRES(sim_lock) {
    if (m == "artboardrect") return rect_value(artboard().rect);
    if (m == "name") return Value(artboard().name);
    return SimObject::do_get(m, a);
  }
  void do_put(const std::string& m, const Value& v, Access& a) override VL_REQUIRES(sim_lock) {
    if (m == "artboardrect") {
      Rect r = rect_arg(v);
      for (double x : r)
        if (!std::isfinite(x)) throw AutomationError("The artboard rectangle is not valid.", kBadArgument);
      artboard().rect = r;
    } else if (m == "name") {
      artboard().name = v.to_text();
    } else {
      SimObject::do_put(m, v, a);
    }
  }

 private:
  std::int64_t doc_;
  size_t index_;
};

class ArtboardsObj : public SimObject {
 public:
  ArtboardsObj(std::uint64_t inst, std::int64_t doc) : SimObject(inst), doc_(doc) {}

 protected:
  Value do_get(const std::string& m, Access& a) override VL_REQUIRES(sim_lock) {
    if (m == "count") return Value(document(doc_).artboards.size());
    return SimObject::do_get(m, a);
  }
  Value do_call(const std::string& m, const List& args, Access& a) override VL_REQUIRES(sim_lock) {
    Document& d = document(doc_);
    if (m == "getactiveartboardindex") {
      if (d.artboards.empty()) throw AutomationError("The document has no artboard.");
      return Value(d.active_artboard);
    }
    if (m == "setactiveartboardindex") {
      std::int64_t i = arg(args, 0).to_int();
      if (i < 0 || i >= static_cast<std::int64_t>(d.artboards.size())) throw AutomationError("No such element.", kBadArgument);
      d.active_artboard = static_cast<int>(i);
      save_locked(state());
      return Value();
    }
    if (m == "item") {
      std::int64_t n = arg(args, 0).to_int();
      if (n < 1 || n > static_cast<std::int64_t>(d.artboards.size())) throw AutomationError("No such element.", kBadArgument);
      return Value(Object(std::make_shared<ArtboardObj>(instance_, doc_, static_cast<size_t>(n - 1))));
    }
    return SimObject::do_call(m, args, a);
  }

 private:
  std::int64_t doc_;
};

// PathItems and PlacedItems of a document.
class ItemsObj : public SimObject {
 public:
  ItemsObj(std::uint64_t inst, std::int64_t doc, bool placed) : SimObject(inst), doc_(doc), placed_(placed) {}

 protected:
  Value do_get(const std::string& m, Access& a) override VL_REQUIRES(sim_lock) {
    if (m == "count") {
      auto& items = document(doc_).items;
      return Value(std::count_if(items.begin(), items.end(),
                                 [&](const Item& it) { return placed_ ? it.kind == "placed" : it.is_path(); }));
    }
    return SimObject::do_get(m, a);
  }
  Value do_call(const std::string& m, const List& args, Access& a) override VL_REQUIRES(sim_lock) {
    Document& d = document(doc_);
    Item it;
    if (!placed_ && (m == "rectangle" || m == "ellipse")) {
      double top = arg(args, 0).to_double(), left = arg(args, 1).to_double();
      double w = arg(args, 2).to_double(), h = arg(args, 3).to_double();
      if (!std::isfinite(top + left + w + h)) throw AutomationError("Illegal argument.", kBadArgument);
      it.kind = m == "rectangle" ? "rect" : "ellipse";
      it.bounds = {left, top, left + w, top - h};
    } else if (placed_ && m == "add") {
      it.kind = "placed";
      it.filled = false;
      Rect ab = d.artboards.empty() ? Rect{0, 0, 0, 0} : d.artboards[static_cast<size_t>(d.active_artboard)].rect;
      double cx = (ab[0] + ab[2]) / 2, cy = (ab[1] + ab[3]) / 2;
      it.bounds = {cx, cy, cx, cy};
    } else {
      return SimObject::do_call(m, args, a);
    }
    it.id = next_item_id();
    d.items.push_back(it);
    save_locked(state());
    return Value(make_item(instance_, doc_, it.id));
  }

 private:
  std::int64_t doc_;
  bool placed_;
};

class DocumentObj : public SimObject {
 public:
  DocumentObj(std::uint64_t inst, std::int64_t uid) : SimObject(inst), uid_(uid) {}

 protected:
  Value do_get(const std::string& m, Access& a) override VL_REQUIRES(sim_lock) {
    Document& d = document(uid_);
    if (m == "name") return Value(d.name);
    if (m == "selection") {
      List items;
      for (auto id : d.selection)
        if (find_item(d.items, id) != nullptr) items.push_back(make_item(instance_, uid_, id));
      return Value(std::move(items));
    }
    if (m == "artboards") return Value(Object(std::make_shared<ArtboardsObj>(instance_, uid_)));
    if (m == "pathitems") return Value(Object(std::make_shared<ItemsObj>(instance_, uid_, false)));
    if (m == "placeditems") return Value(Object(std::make_shared<ItemsObj>(instance_, uid_, true)));
    return SimObject::do_get(m, a);
  }

  void do_put(const std::string& m, const Value& v, Access& a) override VL_REQUIRES(sim_lock) {
    Document& d = document(uid_);
    if (m != "selection") return SimObject::do_put(m, v, a);
    std::vector<std::int64_t> ids;
    if (!v.is_null()) {
      for (const Value& e : v.as_list()) {
        auto* item = e.is_object() ? dynamic_cast<ItemObj*>(e.as_object().impl()) : nullptr;
        if (item == nullptr || item->doc() != uid_ || find_item(d.items, item->id()) == nullptr)
          throw AutomationError("Type mismatch.", static_cast<std::int32_t>(0x80020005));
        ids.push_back(item->id());
      }
    }
    d.selection = ids;
  }

  Value do_call(const std::string& m, const List& args, Access& a) override VL_REQUIRES(sim_lock) {
    State& s = state();
    if (m == "imagecapture") return image_capture(args, a);
    if (m == "close") {
      document(uid_);
      auto& docs = s.scene.documents;
      docs.erase(std::remove_if(docs.begin(), docs.end(), [&](const Document& d) { return d.uid == uid_; }), docs.end());
      s.scene.active_document = 0;
      save_locked(s);
      return Value();
    }
    if (m == "activate") {
      auto& docs = s.scene.documents;
      for (size_t i = 0; i < docs.size(); ++i)
        if (docs[i].uid == uid_) s.scene.active_document = static_cast<int>(i);
      save_locked(s);
      return Value();
    }
    return SimObject::do_call(m, args, a);
  }

 private:
  Value image_capture(const List& args, Access& a) VL_REQUIRES(sim_lock) {
    Document& d = document(uid_);
    std::filesystem::path file = vl_text::path_from_utf8(arg(args, 0).to_text());
    Rect clip = rect_arg(arg(args, 1));
    OptionsObj defaults(instance_);
    const OptionsObj* options = &defaults;
    if (args.size() > 2 && !args[2].is_null()) {
      options = args[2].is_object() ? dynamic_cast<OptionsObj*>(args[2].as_object().impl()) : nullptr;
      if (options == nullptr) throw AutomationError("Type mismatch.", static_cast<std::int32_t>(0x80020005));
    }
    if (!(clip[2] > clip[0] && clip[1] > clip[3])) throw AutomationError("The capture rectangle has no area.", kBadArgument);
    if (a.fault && a.fault->no_file) return Value();
    if (a.fault && a.fault->file_bytes) {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      if (!out) throw AutomationError("Could not write the capture file.");
      std::string chunk(65536, '\0');
      for (std::int64_t left = *a.fault->file_bytes; left > 0; left -= static_cast<std::int64_t>(chunk.size()))
        out.write(chunk.data(), static_cast<std::streamsize>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size()))));
      return Value();
    }
    auto [w, h] = capture_size(clip, options->resolution);
    if (static_cast<double>(w) * h > 120e6) throw AutomationError("The image is too large to capture.");
    CaptureSettings settings{options->resolution, options->antialias, options->transparency};
    Raster r = render_region(d, clip, settings, base_dir(state()));
    try {
      write_png(r, file);
    } catch (const std::exception&) {
      throw AutomationError("Could not write the capture file.");
    }
    return Value();
  }

  std::int64_t uid_;
};

class DocumentsObj : public SimObject {
 public:
  using SimObject::SimObject;

 protected:
  Value do_get(const std::string& m, Access& a) override VL_REQUIRES(sim_lock) {
    if (m == "count") return Value(state().scene.documents.size());
    return SimObject::do_get(m, a);
  }
  Value do_call(const std::string& m, const List& args, Access& a) override VL_REQUIRES(sim_lock) {
    State& s = state();
    auto& docs = s.scene.documents;
    if (m == "item") {
      std::int64_t n = arg(args, 0).to_int();
      if (n < 1 || n > static_cast<std::int64_t>(docs.size())) throw AutomationError("No such element.", kBadArgument);
      return Value(make_document(instance_, docs[static_cast<size_t>(n - 1)].uid));
    }
    if (m == "add") {
      int n = 1;
      auto taken = [&](const std::string& name) VL_REQUIRES(sim_lock) {
        return std::any_of(docs.begin(), docs.end(), [&](const Document& d) { return d.name == name; });
      };
      while (taken("Untitled-" + std::to_string(n))) ++n;
      Document d;
      d.uid = s.next_doc_uid++;
      d.name = "Untitled-" + std::to_string(n);
      d.artboards.push_back(Artboard{"Artboard 1", {0, 792, 612, 0}});
      // New documents open in front.
      docs.insert(docs.begin(), d);
      s.scene.active_document = 0;
      save_locked(s);
      return Value(make_document(instance_, d.uid));
    }
    return SimObject::do_call(m, args, a);
  }
};

class ApplicationObj : public SimObject {
 public:
  using SimObject::SimObject;

 protected:
  Value do_get(const std::string& m, Access& a) override VL_REQUIRES(sim_lock) {
    State& s = state();
    if (m == "version") return Value(s.scene.version);
    if (m == "name") return Value("Adobe Illustrator");
    if (m == "documents") return Value(Object(std::make_shared<DocumentsObj>(instance_)));
    if (m == "activedocument") {
      auto& docs = s.scene.documents;
      if (docs.empty()) throw AutomationError("There is no document.");
      size_t i = static_cast<size_t>(std::clamp(s.scene.active_document, 0, static_cast<int>(docs.size()) - 1));
      return Value(make_document(instance_, docs[i].uid));
    }
    return SimObject::do_get(m, a);
  }

  Value do_call(const std::string& m, const List& args, Access& a) override VL_REQUIRES(sim_lock) {
    if (m == "dojavascript") return Value(run_script(arg(args, 0).to_text()));
    return SimObject::do_call(m, args, a);
  }

 private:
  std::string run_script(const std::string& script) VL_REQUIRES(sim_lock) {
    State& s = state();
    std::filesystem::path svg = vl_text::path_from_utf8(import_path_of(script));
    if (s.scene.documents.empty()) throw AutomationError("Error 21: undefined is not an object (there is no document).");
    Document& target = s.scene.documents[static_cast<size_t>(std::clamp(s.scene.active_document, 0, static_cast<int>(s.scene.documents.size()) - 1))];
    SvgArt art;
    try {
      art = read_svg(svg);
    } catch (const std::exception& e) {
      return "error: " + first_chars("Could not open " + vl_text::utf8_of(svg) + ": " + e.what(), 200);
    }
    if (art.items.empty())
      return "empty: nothing selected in the opened SVG (layers=" + std::to_string(art.layers) + ")";
    std::int64_t next = next_item_id();
    std::function<void(Item&)> number = [&](Item& it) {
      it.id = next++;
      for (auto& c : it.items) number(c);
    };
    Item added;
    if (art.items.size() == 1) {
      added = std::move(art.items.front());
    } else {
      added.kind = "group";
      added.items = std::move(art.items);
      refresh_group_bounds(added);
    }
    number(added);
    target.items.push_back(added);
    target.selection = {added.id};
    save_locked(s);
    return "ok";
  }
};

Object make_document(std::uint64_t inst, std::int64_t uid) { return Object(std::make_shared<DocumentObj>(inst, uid)); }
Object make_item(std::uint64_t inst, std::int64_t doc, std::int64_t id) {
  return Object(std::make_shared<ItemObj>(inst, doc, id));
}

void start_locked(State& s) VL_REQUIRES(sim_lock) {
  if (s.running) return;
  s.instance = s.next_instance++;
  s.running = true;
  ++s.launches;
  s.calls = 0;
  s.quit_armed = s.launches == 1 && s.scene.quit_after_calls > 0;
}

}  // namespace

void use_scene(const std::filesystem::path& scene_file) {
  State& s = state();
  vl_platform::MutexLock hold(sim_lock);
  Scene scene = load_scene(scene_file);
  s.chosen = scene_file;
  s.file = scene_file;
  adopt(s, std::move(scene));
  remember_stamp(s);
  s.loaded = true;
  s.running = false;
  s.launches = 0;
  s.calls = 0;
}

void reset() {
  State& s = state();
  vl_platform::MutexLock hold(sim_lock);
  s.chosen.reset();
  s.file.reset();
  s.loaded = false;
  adopt(s, Scene{});
  s.running = false;
  s.launches = 0;
  s.calls = 0;
}

void quit() {
  State& s = state();
  vl_platform::MutexLock hold(sim_lock);
  s.running = false;
}

Object create(std::string_view progid) {
  State& s = state();
  vl_platform::MutexLock hold(sim_lock);
  std::string id = vl_text::ascii_lower(progid);
  bool known = id == "illustrator.application" || id == "illustrator.imagecaptureoptions" || id == "illustrator.rgbcolor";
  if (!known) throw AutomationError("Invalid class string", kInvalidClassString);
  try {
    load_locked(s);
  } catch (const std::exception& e) {
    throw AutomationError(std::string("The simulated Illustrator cannot start: ") + e.what());
  }
  sync_locked(s);
  if (!s.scene.installed) throw AutomationError("Class not registered", kClassNotRegistered);
  start_locked(s);
  if (id == "illustrator.application") return Object(std::make_shared<ApplicationObj>(s.instance));
  if (id == "illustrator.imagecaptureoptions") return Object(std::make_shared<OptionsObj>(s.instance));
  return Object(std::make_shared<ColorObj>(s.instance));
}

Stats stats() {
  State& s = state();
  vl_platform::MutexLock hold(sim_lock);
  return {s.launches, s.running, s.calls};
}

Scene current_scene() {
  State& s = state();
  vl_platform::MutexLock hold(sim_lock);
  sync_locked(s);
  return s.scene;
}

}  // namespace sim_illustrator
