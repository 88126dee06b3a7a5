// The JSON wire form: how the engine writes every loopback answer, state.json and engine.json,
// and how it reads JSON that comes from outside (request bodies, state.json).
//
// Written form: keys in the order in which they were set; ", " between items and ": " after
// keys; only ASCII, every other character as \u escapes of its UTF-16 code units (a character
// beyond U+FFFF as its surrogate pair), with lower-case hexadecimal digits. Bytes of a text that
// are not valid UTF-8 are written as U+FFFD; where that makes two keys of one object come out
// the same, only the first of them is written, with its value. Numbers without a JSON form (NaN,
// infinities) are written as null, so that the reader always gets valid JSON.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "engine/value.h"

namespace vl_cep_engine {

// The deepest nesting of lists and objects accepted from outside. Deeper input is refused, so
// that no later walk over a stored value (writing it back, copying it) can exhaust a thread's
// stack.
inline constexpr int MAX_JSON_DEPTH = 512;

// Why outside JSON could not be read; the text describes the problem in plain words.
class JsonTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The wire form of `v`. Never throws (short of running out of memory).
std::string to_wire(const Value& v);

// Appends the wire form of `v` to `out`.
void append_wire(std::string& out, const Value& v);

// Reads one JSON value from `text`, which must be valid UTF-8 and hold exactly one value
// (white space around it, and a leading byte-order mark, are allowed). Each text of the result
// is built once at its final size, so reading a body costs little more than the body again.
// Integers that fit 64 bits stay integers; other numbers become doubles. A number whose
// magnitude a double cannot hold reads as JavaScript's JSON reader reads it: too large, as an
// infinity of its sign (1e400, a 401-digit integer); too small, as a zero of its sign (1e-400).
// Fails with JsonTextError: "not valid UTF-8 (at byte N)", "not JSON (<what> at byte N)",
// "nested more than 512 levels deep".
Value from_json_text(std::string_view text);

}  // namespace vl_cep_engine
