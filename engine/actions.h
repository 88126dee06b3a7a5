// The action catalogue: the AI actions that the panel offers and that a run request turns into a
// request to the Vellora web service.
//
// The tables mirror the web application's own definitions of the same actions and are produced
// from them into one data file, engine/catalogue.json, which the build compiles into the engine.
// Producing the catalogue again replaces that file and nothing else: every table, row, column
// and text is read from it, and no code here knows a row. When a prompt changes in the web
// application the file must be produced again, or the engine keeps sending the old wording and
// the same named action quietly gives different results from the two clients.
//
// Tables, each a list of rows in the order the panel shows them; lookups take the first row that
// matches, so the order is part of the data:
//   ACTIONS       the named actions: id, label, operation_type, source, tool_id, description,
//                 prompt.
//   PROVIDERS     the providers and their servers: id, label, servers (value, label, detail).
//   UPSCALE_MENU  the upscale and finishing entries: key, label, sub, group, cost,
//                 operation_type, provider, model, tool_id, prompt, options, result, the optional
//                 scale_factors, description.
//   LAYER_TIERS   the tiers of Convert to Layers, the first being the default: tool_id, label,
//                 badge, description, per_layer (a real number), max_hold (an integer).
//   UPSCALE_TIERS and the FONT_CREATOR_* texts are carried along for completeness; nothing in
//                 the engine reads them.
//
// The tables are parsed once, on first use, and stay constant for the life of the process; the
// accessors hand out const references that are safe to read from any thread. A run copies the
// row it uses before changing anything.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/value.h"

namespace actions {

using vl_cep_engine::Value;

// One catalogue document, parsed and checked.
struct Catalogue {
  Value ACTIONS;
  Value PROVIDERS;
  Value UPSCALE_TIERS;
  Value UPSCALE_MENU;
  std::string FONT_CREATOR_TEMPLATE;
  std::string FONT_CREATOR_DEFAULT_OUTPUT;
  std::string FONT_CREATOR_TOOL_ID;
  Value LAYER_TIERS;
};

// Parses a catalogue document. Throws std::runtime_error naming the table, row and column when
// the document does not have the shape described above, so that a badly produced file fails
// the build's tests instead of failing runs. Columns beyond those the engine reads are kept.
// Every `per_layer` is held as a real number, so that the panel always receives one.
Catalogue parse_catalogue(std::string_view text);

// The catalogue compiled into the engine, parsed on first use.
const Catalogue& embedded();

const Value& ACTIONS();
const Value& PROVIDERS();
const Value& UPSCALE_TIERS();
const Value& UPSCALE_MENU();
const std::string& FONT_CREATOR_TEMPLATE();
const std::string& FONT_CREATOR_DEFAULT_OUTPUT();
const std::string& FONT_CREATOR_TOOL_ID();
const Value& LAYER_TIERS();

}  // namespace actions
