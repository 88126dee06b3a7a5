// Reading the panel's parameter objects: the one "set" test, the text form of a value and the
// integer conversion with clamping that every operation taking `params` shares.
//
// The panel sends each operation's parameters as one JSON object. A parameter that is not set
// takes its default, so `ppi` 0 selects the default resolution just as an absent `ppi` does.
// Integer parameters accept what a script naturally sends: a number, truncated toward zero, or
// a text holding a whole decimal number. Every other value, true and false among them, is
// refused with a `RequestRefused` that names the parameter, so the panel shows a sentence
// rather than the engine failing. Only the offline upscale's parameters count true as 1 (and
// false as 0): each operation passes its rule.
//
// Everything here is a pure function of its arguments and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "engine/value.h"

namespace vl_cep_engine {

using json = nlohmann::ordered_json;

// The lowest and highest capture resolution, in pixels per inch, that any operation hands to the
// Illustrator bridge. The lowest equals the bridge's own lowest capture resolution.
inline constexpr int MIN_PPI = 36;
inline constexpr int MAX_PPI = 1200;

// is_set(value) itself lives in engine/value.h.
// True when `object` is an object holding `key` with a set value.
bool is_set(const json& object, std::string_view key);

// The parameter object of an operation: `params` itself when it is an object, an empty object
// when it is not set (null, false, 0, an empty text or list). Any other value (a non-empty list,
// a non-empty text, a non-zero number, true) is a fault of the caller, not a user's mistake, and
// throws std::invalid_argument, which the call protocol answers as an unexpected failure.
json params_object(const json& params);

// The text form of a value: a text unchanged, a number as its decimal text ("5", "2.5"), null as
// the empty text, and any other value as its compact JSON text.
std::string as_text(const json& value);

// What an integer parameter makes of true and false.
enum class Booleans {
  refused,  // not a number: refused like any other value that does not convert
  counted,  // true is 1 and false is 0 (the offline upscale's parameters)
};

// `value` as an integer: a number truncated toward zero, or a text holding a whole decimal
// number, optionally signed, with blanks around it allowed; true and false by `booleans`. Any
// other value, and a whole number outside the 64-bit range, throws RequestRefused with a
// sentence naming the parameter `name`.
std::int64_t to_int(const json& value, std::string_view name, Booleans booleans = Booleans::refused);

// `object[key]` converted by to_int when it is set, else `fallback`. (false is never set, so
// only true reaches the conversion.)
std::int64_t int_param(const json& object, std::string_view key, std::int64_t fallback,
                       Booleans booleans = Booleans::refused);

// As int_param, then clamped into `lo`..`hi` (lo <= hi). A whole number beyond the 64-bit
// range is not refused here: it clamps to the nearer bound like any other out-of-range value.
std::int64_t clamped_int_param(const json& object, std::string_view key, std::int64_t fallback,
                               std::int64_t lo, std::int64_t hi, Booleans booleans = Booleans::refused);

// The capture resolution `object.ppi`: converted when set, else `fallback`, then clamped into
// MIN_PPI..MAX_PPI.
int ppi_param(const json& object, int fallback, Booleans booleans = Booleans::refused);

// A switch whose default is on: true while `key` is absent from `object`; once the key is
// present, whether its value is set (so an explicit null or false turns the switch off).
bool switch_default_on(const json& object, std::string_view key);

}  // namespace vl_cep_engine
