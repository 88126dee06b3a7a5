// Rules for reading values out of the web service's JSON answers.
//
// A value is *set* when it is present and is none of: null, false, the number 0, an empty
// text, an empty list, an empty object. Callers write "X, else Y" as
// `is_set(x) ? x : y`.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace vl_client {

using Json = nlohmann::ordered_json;

// The deepest nesting of lists and objects read from a service answer (the object of the
// answer itself is the first level). Deeper answers are refused whole, so that no later walk
// over what was read (a copy, the text form of a value) can exhaust a thread's stack; the
// loopback server holds outside JSON to the same depth.
inline constexpr int MAX_ANSWER_DEPTH = 512;

// A service answer's body read as JSON: a discarded value (`is_discarded()`) when the body is
// not valid JSON or nests lists and objects deeper than MAX_ANSWER_DEPTH. Needs stack space
// of its own only for a fixed depth, however deep the body.
Json parse_answer(std::string_view body);

// The value of `key` in `object`, or null when `object` is not an object or lacks the key.
const Json* member(const Json& object, std::string_view key);

bool is_set(const Json* value);
inline bool is_set(const Json& object, std::string_view key) { return is_set(member(object, key)); }

// A value in text form: a text as it is, any other value as its JSON text (12 gives "12",
// 2.5 gives "2.5", true gives "true").
std::string text_form(const Json& value);

// The whole-number rule: a number with a fraction is cut off toward zero (12.7 gives 12, -2.9
// gives -2), a text holding a whole decimal number (blanks around it allowed) is read as that
// number, and everything else (not set, other texts, lists, objects, booleans) gives 0. Values
// beyond the range of a 64-bit integer are held at its ends.
long long whole_number(const Json* value);

// An elapsed time cut to whole seconds as minutes (no leading zeros, no upper bound), ":" and
// two digits of seconds: 65.9 gives "1:05".
std::string minutes_seconds(double seconds);

// ASCII case and blank handling, as the service's texts need it.
std::string ascii_lower(std::string_view s);
std::string trim_blanks(std::string_view s);

}  // namespace vl_client
