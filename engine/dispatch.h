// The dispatch table: which Api operations the panel can call through /call, whether each
// needs a session, and their positional parameters and defaults.
//
// The table is built once from the registration functions listed in engine/method_groups.inc;
// each file of engine/ that offers operations registers its own, each entry beside the
// operation it calls (see "Adding an operation" in api.h). Only names of PUBLIC_METHODS can be
// registered, each once.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/value.h"

namespace vl_cep_engine {

class Api;

// The positional arguments of one call, one per parameter, defaults filled in.
using Args = std::vector<Value>;

// One positional parameter: its name (used in messages) and its default; a parameter without
// a default is required.
struct Param {
  std::string name;
  std::optional<Value> default_value;
};
inline Param required(std::string name) { return Param{std::move(name), std::nullopt}; }
inline Param with_default(std::string name, Value default_value) {
  return Param{std::move(name), std::move(default_value)};
}

// Whether an operation runs without a session token (open) or passes the sign-in check first.
enum class Access { open, signed_in };

struct Method {
  std::string name;
  Access access = Access::signed_in;
  std::vector<Param> params;
  // Runs the operation on the calling request thread; `args` has exactly one Value per
  // parameter.
  std::function<Value(Api&, Args&)> call;
};

// The 16 names that /call may ever invoke. Nothing else of the Api can be reached.
inline constexpr std::array<std::string_view, 16> PUBLIC_METHODS = {
    "annotate_capture", "annotate_run", "answer_quote", "bootstrap",
    "clear_done",       "font_generate", "illustrator_status", "login",
    "logout",           "open_path",     "open_results",       "poll",
    "refresh_account",  "run",           "run_local",          "save_prefs"};

// True for a name of PUBLIC_METHODS (exact, letter case counts).
bool is_public_method(std::string_view name);
// True for an operation of the engine's table (method_table()) registered as Access::open.
bool is_open_method(std::string_view name);

class MethodTable {
 public:
  // Adds an operation. Throws std::logic_error for a name outside PUBLIC_METHODS, a name added
  // twice, or a required parameter after one with a default: these are programming errors that
  // show at the first start.
  void add(Method method);

  // The operation of that exact name (letter case counts), or null when it is not built.
  const Method* find(std::string_view name) const;

  std::vector<std::string> names() const;

 private:
  std::map<std::string, Method, std::less<>> methods_;
};

// Fits the positional arguments of a call to the method's parameters: missing trailing ones
// take their defaults. Throws RequestRefused with a plain description when the list does not
// fit (a required argument missing, or more arguments than parameters).
Args fit_arguments(const Method& method, std::vector<Value> given);

// The engine's table, built on first use from every group in method_groups.inc. Thread-safe.
const MethodTable& method_table();

}  // namespace vl_cep_engine
