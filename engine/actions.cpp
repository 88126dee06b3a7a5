#include "engine/actions.h"

#include <cstddef>
#include <stdexcept>
#include <string>

namespace vl_embedded {
extern const char catalogue_json[];
extern const std::size_t catalogue_json_size;
}  // namespace vl_embedded

namespace actions {

namespace {

[[noreturn]] void bad(const std::string& where, const std::string& what) {
  throw std::runtime_error("catalogue: " + where + " " + what);
}

std::string row_name(std::string_view table, std::size_t index) {
  return std::string(table) + " row " + std::to_string(index + 1);
}

const Value& member(const Value& document, const char* key) {
  const auto it = document.find(key);
  if (it == document.end()) bad(key, "is missing");
  return *it;
}

const Value& table(const Value& document, const char* key) {
  const Value& rows = member(document, key);
  if (!rows.is_array()) bad(key, "is not a list");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (!rows[i].is_object()) bad(row_name(key, i), "is not a record");
  }
  return rows;
}

std::string text(const Value& document, const char* key) {
  const Value& value = member(document, key);
  if (!value.is_string()) bad(key, "is not a text");
  return value.get<std::string>();
}

// Checks that every row of `rows` holds each of `columns` as a text.
void require_texts(const Value& rows, const char* table_name,
                   std::initializer_list<const char*> columns) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (const char* column : columns) {
      const auto it = rows[i].find(column);
      if (it == rows[i].end() || !it->is_string()) {
        bad(row_name(table_name, i), std::string("has no text column \"") + column + "\"");
      }
    }
  }
}

// Checks the type of a column that a row may leave out.
template <typename Test>
void optional_column(const Value& row, const std::string& where, const char* column,
                     const char* kind, Test test) {
  const auto it = row.find(column);
  if (it != row.end() && !test(*it)) {
    bad(where, std::string("has a column \"") + column + "\" that is not " + kind);
  }
}

void check_providers(const Value& rows) {
  require_texts(rows, "PROVIDERS", {"id", "label"});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto servers = rows[i].find("servers");
    if (servers == rows[i].end() || !servers->is_array()) {
      bad(row_name("PROVIDERS", i), "has no list column \"servers\"");
    }
    for (const Value& server : *servers) {
      if (!server.is_object()) bad(row_name("PROVIDERS", i), "has a server that is not a record");
    }
    require_texts(*servers, "PROVIDERS servers", {"value", "label", "detail"});
  }
}

void check_menu(const Value& rows) {
  require_texts(rows, "UPSCALE_MENU",
                {"key", "label", "sub", "group", "operation_type", "tool_id", "prompt",
                 "description"});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Value& row = rows[i];
    const std::string where = row_name("UPSCALE_MENU", i);
    const auto cost = row.find("cost");
    if (cost == row.end() || !cost->is_number_integer()) {
      bad(where, "has no integer column \"cost\"");
    }
    const auto is_text = [](const Value& v) { return v.is_string(); };
    optional_column(row, where, "provider", "a text", is_text);
    optional_column(row, where, "model", "a text", is_text);
    optional_column(row, where, "options", "a record", [](const Value& v) { return v.is_object(); });
    optional_column(row, where, "result", "\"image\" or \"svg\"",
                    [](const Value& v) { return v == "image" || v == "svg"; });
    optional_column(row, where, "scale_factors", "a list of whole numbers", [](const Value& v) {
      if (!v.is_array()) return false;
      for (const Value& factor : v) {
        if (!factor.is_number_integer()) return false;
      }
      return true;
    });
  }
}

void check_tiers(Value& rows) {
  require_texts(rows, "LAYER_TIERS", {"tool_id", "label", "badge", "description"});
  if (rows.empty()) bad("LAYER_TIERS", "is empty; its first row is the default tier");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    Value& row = rows[i];
    const std::string where = row_name("LAYER_TIERS", i);
    const auto per_layer = row.find("per_layer");
    if (per_layer == row.end() || !per_layer->is_number()) {
      bad(where, "has no number column \"per_layer\"");
    }
    // A producer may write 3 for 3.0; the panel is promised a real number either way.
    *per_layer = per_layer->get<double>();
    const auto max_hold = row.find("max_hold");
    if (max_hold == row.end() || !max_hold->is_number_integer()) {
      bad(where, "has no integer column \"max_hold\"");
    }
  }
}

}  // namespace

Catalogue parse_catalogue(std::string_view source) {
  Value document;
  try {
    document = Value::parse(source.begin(), source.end());
  } catch (const Value::parse_error& e) {
    throw std::runtime_error(std::string("catalogue: not readable as JSON: ") + e.what());
  }
  if (!document.is_object()) bad("document", "is not a record");

  Catalogue c;
  c.ACTIONS = table(document, "ACTIONS");
  require_texts(c.ACTIONS, "ACTIONS",
                {"id", "label", "operation_type", "source", "tool_id", "description", "prompt"});
  c.PROVIDERS = table(document, "PROVIDERS");
  check_providers(c.PROVIDERS);
  c.UPSCALE_TIERS = table(document, "UPSCALE_TIERS");
  require_texts(c.UPSCALE_TIERS, "UPSCALE_TIERS", {"tool_id", "label", "description", "prompt"});
  c.UPSCALE_MENU = table(document, "UPSCALE_MENU");
  check_menu(c.UPSCALE_MENU);
  c.FONT_CREATOR_TEMPLATE = text(document, "FONT_CREATOR_TEMPLATE");
  c.FONT_CREATOR_DEFAULT_OUTPUT = text(document, "FONT_CREATOR_DEFAULT_OUTPUT");
  c.FONT_CREATOR_TOOL_ID = text(document, "FONT_CREATOR_TOOL_ID");
  c.LAYER_TIERS = table(document, "LAYER_TIERS");
  check_tiers(c.LAYER_TIERS);
  return c;
}

const Catalogue& embedded() {
  static const Catalogue catalogue = parse_catalogue(
      std::string_view(vl_embedded::catalogue_json, vl_embedded::catalogue_json_size));
  return catalogue;
}

const Value& ACTIONS() { return embedded().ACTIONS; }
const Value& PROVIDERS() { return embedded().PROVIDERS; }
const Value& UPSCALE_TIERS() { return embedded().UPSCALE_TIERS; }
const Value& UPSCALE_MENU() { return embedded().UPSCALE_MENU; }
const std::string& FONT_CREATOR_TEMPLATE() { return embedded().FONT_CREATOR_TEMPLATE; }
const std::string& FONT_CREATOR_DEFAULT_OUTPUT() { return embedded().FONT_CREATOR_DEFAULT_OUTPUT; }
const std::string& FONT_CREATOR_TOOL_ID() { return embedded().FONT_CREATOR_TOOL_ID; }
const Value& LAYER_TIERS() { return embedded().LAYER_TIERS; }

}  // namespace actions
