// Run request resolution: how the panel's `run` request, a run kind and a parameter object,
// becomes the one `ActionSpec` that the billed run job sends to the web service, together with
// the capture values of the run.
//
// There are five run kinds:
//   "action"    a named action of the catalogue, Convert to Layers among them (`id`, `tier`);
//   "remove"    the removal of chosen kinds of elements (`exclude`, one of REMOVE_OPTIONS);
//   "custom"    a free instruction typed by the user (`prompt`);
//   "bgremove"  background removal;
//   "menu"      an entry of the upscale menu (`key`, and `scale` for an entry priced by size).
// Every kind but "bgremove", Convert to Layers and menu entries that name their own provider
// passes the panel's `provider` and `server` on as provider and model, unchecked.
//
// Resolution reads only the constant catalogue, REMOVE_OPTIONS and the request; it changes
// nothing, so a refusal leaves the engine as it was. Every function here may run on any request
// thread at the same time; each result is a new object that shares nothing with the catalogue.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "engine/value.h"

namespace vl_cep_engine {

// The action a run sends to the web service.
struct ActionSpec {
  std::string id{};              // the action's id; the first part of the run's file names
  std::string label{};           // the job label and, after "VL ", the placed result's name
  std::string operation_type{};  // contains "vectorize" in any case: the smaller upload budget
  std::string tool_id{};
  std::string prompt{};          // may be empty
  // Absent in a Convert to Layers action, whose job sends both as empty texts.
  std::optional<std::string> provider{};
  std::optional<std::string> model{};
  // The request options (an object). Absent: the job sends an empty object. Present for every
  // menu entry and for a removal with an exclusion.
  std::optional<Value> options{};
  // "image" or "svg"; only for menu entries. Absent means "image".
  std::optional<std::string> result{};
  // True only for menu entries priced by output size: the job first asks the user to confirm a
  // price.
  bool auto_quote = false;
  // Copied from the catalogue row for the "action" kind; nothing reads them.
  std::optional<std::string> source{};
  std::optional<std::string> description{};

  bool operator==(const ActionSpec&) const = default;
};

// Everything a `run` request resolves to: the ActionSpec and the capture values of the job.
struct RunRequest {
  ActionSpec action{};
  int ppi = 300;        // capture resolution, clamped into MIN_PPI..MAX_PPI
  bool reveal = true;   // select and show the placed result
  bool whole = false;   // capture the whole active artboard instead of the selection

  bool operator==(const RunRequest&) const = default;
};

// The capture resolution of a run when the request sets none.
inline constexpr int RUN_DEFAULT_PPI = 300;

// The choices of the "remove" kind, in the order the panel lists them: records of `id`, `label`
// (the kinds of element that the result leaves out) and `sub` (what stays). "all" leaves nothing
// out. Sent to the panel whole.
const Value& REMOVE_OPTIONS();

// Resolves a run kind and its parameter object `p` (an object) into an ActionSpec. Throws
// RequestRefused with the user's sentence for an unknown kind, action, removal option or menu
// entry, a blank instruction, or a `scale` that is not a whole number.
ActionSpec resolve_tool(const Value& kind, const Value& p);

// Resolves a whole `run` request: the parameter object (`params` when set, else an empty object),
// the ActionSpec by resolve_tool, then `ppi` (default RUN_DEFAULT_PPI, clamped), `reveal` (on unless
// given) and `whole`. The kind is resolved before `ppi` is read, so an unknown kind is refused
// for itself whatever else is wrong. Throws RequestRefused as resolve_tool does and for a `ppi`
// that is not a whole number; a `params` that is set but is not an object throws
// std::invalid_argument (see params_object).
RunRequest resolve_run(const Value& kind, const Value& params);

}  // namespace vl_cep_engine
