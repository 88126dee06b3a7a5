// Rules for reading values out of the web service's JSON answers.
//
// A value is *set* when it is present and is none of: null, false, the number 0, an empty
// text, an empty list, an empty object. Callers write "X, else Y" as
// `is_set(x) ? x : y`.
#pragma once

#include "json/read.h"
#include "json/value.h"

#include <string>
#include <string_view>

namespace vl_client {

using Value = vl_json::Value;

// A service answer's body read as JSON by the lenient rules of json/read.h: bytes that are not
// UTF-8 and lone surrogate escapes read as U+FFFD, numbers beyond a double's range as
// infinities. A discarded value (`is_discarded()`) when the body is not JSON, nests lists and
// objects deeper than vl_json::MAX_JSON_DEPTH, holds more than vl_json::MAX_JSON_VALUES
// values, or needs more memory than there is: an answer the client cannot hold is read as one
// it cannot read, and fails only the exchange it came with.
Value parse_answer(std::string_view body);

// The value of `key` in `object`, or null when `object` is not an object or lacks the key.
const Value* member(const Value& object, std::string_view key);

bool is_set(const Value* value);
inline bool is_set(const Value& object, std::string_view key) { return is_set(member(object, key)); }

// A value in text form: a text as it is, any other value as its JSON text (12 gives "12",
// 2.5 gives "2.5", true gives "true").
std::string text_form(const Value& value);

// The whole-number rule: a number with a fraction is cut off toward zero (12.7 gives 12, -2.9
// gives -2), a text holding a whole decimal number (blanks around it allowed) is read as that
// number, and everything else (not set, other texts, lists, objects, booleans) gives 0. Values
// beyond the range of a 64-bit integer are held at its ends.
long long whole_number(const Value* value);

// An elapsed time cut to whole seconds as minutes (no leading zeros, no upper bound), ":" and
// two digits of seconds: 65.9 gives "1:05".
std::string minutes_seconds(double seconds);

}  // namespace vl_client
