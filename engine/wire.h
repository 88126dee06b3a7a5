// The JSON wire form: how the engine writes every loopback answer, state.json and engine.json,
// and the rules by which it reads JSON that comes from the panel's side (request bodies,
// state.json): the strict rules of json/read.h.
//
// Written form: keys in the order in which they were set; ", " between items and ": " after
// keys; only ASCII, every other character as \u escapes of its UTF-16 code units (a character
// beyond U+FFFF as its surrogate pair), with lower-case hexadecimal digits. Bytes of a text that
// are not valid UTF-8 are written as U+FFFD; where that makes two keys of one object come out
// the same, only the first of them is written, with its value. Numbers without a JSON form (NaN,
// infinities) are written as null, so that the reader always gets valid JSON.
#pragma once

#include <string>
#include <string_view>

#include "engine/value.h"
#include "json/read.h"

namespace vl_cep_engine {

using vl_json::JsonTextError;
using vl_json::MAX_JSON_DEPTH;
using vl_json::MAX_JSON_VALUES;

// The wire form of `v`. Never throws (short of running out of memory).
std::string to_wire(const Value& v);

// Appends the wire form of `v` to `out`.
void append_wire(std::string& out, const Value& v);

// A Value converted to text: a text is itself; anything else is its wire form, so 5 gives "5",
// true gives "true" and null gives "null".
std::string value_text(const Value& v);

// Reads one JSON value from `text` by the strict rules of json/read.h: valid UTF-8 only, no
// lone surrogate escapes, at most MAX_JSON_DEPTH levels and MAX_JSON_VALUES values. Fails with
// JsonTextError: "not valid UTF-8 (at byte N)", "not JSON (<what> at byte N)", "nested more
// than 512 levels deep", "made of more than 1000000 values".
Value from_json_text(std::string_view text);

}  // namespace vl_cep_engine
