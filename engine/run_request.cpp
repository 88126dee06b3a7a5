#include "engine/run_request.h"

#include <string_view>

#include "engine/actions.h"
#include "engine/params.h"
#include "engine/errors.h"
#include "text/utf8.h"

namespace vl_cep_engine {

namespace {

// The action whose layer tiers replace its tool id and label.
constexpr std::string_view kLayersActionId = "convert-to-layers";

// The scale factor of a menu entry priced by output size when the request gives none.
constexpr std::int64_t kDefaultScaleFactor = 2;

// The fixed entries of the kinds that have no catalogue row.
ActionSpec removal_entry() {
  return {.id = "choose-what-to-remove",
          .label = "Choose what to remove",
          .operation_type = "layout",
          .tool_id = "main-vellora-2",
          .prompt = ""};
}

ActionSpec custom_entry() {
  return {.id = "custom-prompt",
          .label = "My prompt",
          .operation_type = "layout",
          .tool_id = "plugin-custom-prompt",
          .prompt = ""};
}

ActionSpec background_entry() {
  return {.id = "bg-remover",
          .label = "Background Remover",
          .operation_type = "remove-background",
          .tool_id = "quick-remove-bg",
          .prompt = "",
          .provider = "fal",
          .model = ""};
}

// The first row of `rows` whose `column` equals `wanted`. Only a text can equal a row's key: a
// number or any other value matches no row, as an absent key does.
const Value* first_row(const Value& rows, const char* column, const Value* wanted) {
  if (wanted == nullptr || !wanted->is_string()) return nullptr;
  for (const Value& row : rows) {
    const auto it = row.find(column);
    if (it != row.end() && *it == *wanted) return &row;
  }
  return nullptr;
}

const Value* find(const Value& object, const char* key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::string text_column(const Value& row, const char* column) {
  const auto it = row.find(column);
  return it != row.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The text of `p[key]` when it is set, else the empty text.
std::string text_param(const Value& p, const char* key) {
  return is_set(p, key) ? as_text(p.at(key)) : std::string();
}

ActionSpec named_action(const Value& p, const std::string& provider, const std::string& model) {
  const Value* wanted = find(p, "id");
  const Value* row = first_row(actions::ACTIONS(), "id", wanted);
  if (row == nullptr) {
    throw RequestRefused("Unknown action: " + (wanted ? as_text(*wanted) : std::string()));
  }
  ActionSpec action{.id = text_column(*row, "id"),
                  .label = text_column(*row, "label"),
                  .operation_type = text_column(*row, "operation_type"),
                  .tool_id = text_column(*row, "tool_id"),
                  .prompt = text_column(*row, "prompt"),
                  .source = text_column(*row, "source"),
                  .description = text_column(*row, "description")};
  if (action.id == kLayersActionId) {
    // An absent tier, or one that names no row, is the default tier rather than a refusal.
    const Value& tiers = actions::LAYER_TIERS();
    const Value* tier = first_row(tiers, "tool_id", find(p, "tier"));
    if (tier == nullptr) tier = &tiers.front();
    action.tool_id = text_column(*tier, "tool_id");
    action.label = text_column(*tier, "label");
  } else {
    action.provider = provider;
    action.model = model;
  }
  return action;
}

ActionSpec removal(const Value& p, const std::string& provider, const std::string& model) {
  ActionSpec action = removal_entry();
  action.provider = provider;
  action.model = model;
  const std::string exclude = is_set(p, "exclude") ? as_text(p.at("exclude")) : "all";
  if (exclude != "all") {
    bool known = false;
    for (const Value& option : REMOVE_OPTIONS()) known = known || option.at("id") == exclude;
    if (!known) throw RequestRefused("Unknown removal option.");
    action.options = Value{{"vlExclude", exclude}};
  }
  return action;
}

ActionSpec custom(const Value& p, const std::string& provider, const std::string& model) {
  std::string instruction(vl_text::trim_unicode_white_space(text_param(p, "prompt")));
  if (instruction.empty()) throw RequestRefused("Type an instruction first.");
  ActionSpec action = custom_entry();
  action.prompt = std::move(instruction);
  action.provider = provider;
  action.model = model;
  return action;
}

ActionSpec menu_entry(const Value& p, const std::string& provider, const std::string& model) {
  const Value* wanted = find(p, "key");
  const Value* row = first_row(actions::UPSCALE_MENU(), "key", wanted);
  if (row == nullptr) {
    throw RequestRefused("Unknown upscale entry: " + (wanted ? as_text(*wanted) : std::string()));
  }
  ActionSpec action{.id = "upscale-" + text_column(*row, "key"),
                  .label = text_column(*row, "label"),
                  .operation_type = text_column(*row, "operation_type"),
                  .tool_id = text_column(*row, "tool_id"),
                  .prompt = text_column(*row, "prompt")};
  const auto result = row->find("result");
  action.result = result != row->end() ? result->get<std::string>() : "image";
  // A copy, so that adding the scale factor never changes the catalogue row.
  const auto options = row->find("options");
  action.options = options != row->end() ? *options : Value::object();
  const std::string own_provider = text_column(*row, "provider");
  if (!own_provider.empty()) {
    action.provider = own_provider;
    action.model = text_column(*row, "model");
  } else {
    action.provider = provider;
    action.model = model;
  }
  const auto factors = row->find("scale_factors");
  if (factors != row->end() && !factors->empty()) {
    // The factor is passed on as asked; the service, not the menu's list, decides what it allows.
    (*action.options)["topazScaleFactor"] = int_param(p, "scale", kDefaultScaleFactor);
    action.auto_quote = true;
  }
  return action;
}

}  // namespace

const Value& REMOVE_OPTIONS() {
  static const Value options = [] {
    Value rows = Value::array();
    const auto add = [&rows](const char* id, const char* label, const char* sub) {
      rows.push_back(Value{{"id", id}, {"label", label}, {"sub", sub}});
    };
    add("all", "Everything (plain Vellora 2)", "No exclusion");
    add("no-number-logo-text", "Numbers, logos and text", "Strip all three");
    add("no-text-logo", "Text and logos", "Keep numbers");
    add("no-logo", "Logos only", "Keep text and numbers");
    add("no-text-number", "Text and numbers", "Keep logos");
    return rows;
  }();
  return options;
}

ActionSpec resolve_tool(const Value& kind, const Value& p) {
  // Read for every kind before the kind is looked at, as each kind that uses them expects.
  const std::string provider = text_param(p, "provider");
  const std::string model = text_param(p, "server");
  if (kind == "action") return named_action(p, provider, model);
  if (kind == "remove") return removal(p, provider, model);
  if (kind == "custom") return custom(p, provider, model);
  if (kind == "bgremove") return background_entry();
  if (kind == "menu") return menu_entry(p, provider, model);
  throw RequestRefused("Unknown run kind: " + as_text(kind));
}

RunRequest resolve_run(const Value& kind, const Value& params) {
  const Value p = params_object(params);
  RunRequest request{.action = resolve_tool(kind, p)};
  request.ppi = ppi_param(p, RUN_DEFAULT_PPI);
  request.reveal = switch_default_on(p, "reveal");
  request.whole = is_set(p, "whole");
  return request;
}

}  // namespace vl_cep_engine
