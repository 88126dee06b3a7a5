#include "illustrator/connection.h"

#include <exception>

#include "illustrator/internal.h"
#include "text/path_utf8.h"

namespace illustrator_com {

namespace automation = vl_platform::automation;
using automation::List;
using automation::Object;
using automation::Value;

namespace {

// The cached application object of this thread (see connection.h).
#if defined(_WIN32)
// MinGW's emulated thread-local storage does not run destructors of thread_local objects
// reliably when a thread ends, so the object is held through a plain pointer. The bridge never
// releases the application object anyway; it lives until it is replaced or the process ends.
thread_local Object* t_app = nullptr;
Object* cached_app() { return t_app; }
void cache_app(const Object& app) {
  delete t_app;
  t_app = new Object(app);
}
void drop_app() {
  delete t_app;
  t_app = nullptr;
}
#else
thread_local std::optional<Object> t_app;
Object* cached_app() { return t_app ? &*t_app : nullptr; }
void cache_app(const Object& app) { t_app = app; }
void drop_app() { t_app.reset(); }
#endif

}  // namespace

nlohmann::ordered_json to_json(const IllustratorStatus& s) {
  nlohmann::ordered_json j;
  j["connected"] = s.connected;
  j["version"] = s.version;
  j["documents"] = s.documents;
  j["activeDocument"] = s.activeDocument ? nlohmann::ordered_json(*s.activeDocument) : nlohmann::ordered_json(nullptr);
  j["selection"] = s.selection;
  return j;
}

Object get_app() {
  VL_ASSERT_AUTOMATION_THREAD();
  if (Object* cached = cached_app()) {
    try {
      (void)cached->get("Version");
      return *cached;
    } catch (...) {
      // Illustrator quit, crashed or restarted since the last call.
      drop_app();
    }
  }
  try {
    Object app = automation::create("Illustrator.Application");
    cache_app(app);
    return app;
  } catch (...) {
    std::throw_with_nested(IllustratorError(CONNECT_FAILED_MESSAGE));
  }
}

IllustratorStatus status() {
  VL_ASSERT_AUTOMATION_THREAD();
  Object app = get_app();
  IllustratorStatus s;
  s.documents = internal::document_count(app);
  s.version = app.get("Version").to_text();
  if (s.documents == 0) return s;
  Object doc = app.get("ActiveDocument").as_object();
  s.activeDocument = doc.get("Name").to_text();
  try {
    s.selection = internal::count_items(doc.get("Selection"));
  } catch (...) {
    s.selection = 0;
  }
  return s;
}

List _selection(const Object& doc) {
  VL_ASSERT_AUTOMATION_THREAD();
  Value sel;
  try {
    sel = doc.get("Selection");
  } catch (...) {
    std::throw_with_nested(IllustratorError("Could not read the selection."));
  }
  // A value a script counts as false is no selection; a collection is read item by item.
  if (sel.is_falsy() || (sel.is_object() && internal::count_items(sel) == 0))
    throw IllustratorError("Nothing is selected in Illustrator. Select the artwork you want to send, then try again.");
  return internal::items_of(sel);
}

namespace internal {

std::string path_for_illustrator(const std::filesystem::path& p) {
  return vl_text::utf8_of(std::filesystem::absolute(p));
}

std::int64_t count_items(const Value& selection) {
  if (selection.is_null()) return 0;
  if (selection.is_list()) return static_cast<std::int64_t>(selection.as_list().size());
  if (selection.is_object()) return selection.as_object().get("Count").to_int();
  throw automation::ConversionError("Expected a list of items, got " + selection.describe() + ".");
}

List items_of(const Value& selection) {
  if (selection.is_list()) return selection.as_list();
  if (selection.is_object()) {
    const Object& collection = selection.as_object();
    std::int64_t n = collection.get("Count").to_int();
    List out;
    for (std::int64_t i = 1; i <= n; ++i) out.push_back(collection.call("Item", {i}));
    return out;
  }
  throw automation::ConversionError("Expected a list of items, got " + selection.describe() + ".");
}

Object active_artboard(const Object& doc) {
  Object artboards = doc.get("Artboards").as_object();
  std::int64_t index = artboards.call("GetActiveArtboardIndex").to_int();
  return artboards.call("Item", {index + 1}).as_object();
}

std::int64_t document_count(const Object& app) { return app.get("Documents").as_object().get("Count").to_int(); }

}  // namespace internal

}  // namespace illustrator_com
