// Reading JSON text (RFC 8259) that comes from outside the engine, by one of two sets of rules.
//
// Strict rules, for what the panel sends (request bodies) and the engine's own state file: the
// text must be valid UTF-8, and a \u escape of a lone surrogate is refused.
//
// Lenient rules, for the web service's answers, read as the service's own language reads them
// (JavaScript decodes the bytes as UTF-8 with replacement, then parses): every byte of a text
// that is not part of a well-formed UTF-8 sequence becomes U+FFFD on its own (the rule of
// vl_text::to_valid_utf8), and so does every \u escape of a surrogate that is not half of a
// pair, such as the "\ud83d" that JSON.stringify writes for a text cut inside an emoji. What is
// not JSON (a text cut short, a stray byte outside a text, a trailing comma) stays refused.
//
// Under both rules: white space around the one value and a leading byte-order mark are
// allowed; integers that fit 64 bits stay integers and other numbers become doubles; a number
// whose magnitude a double cannot hold reads as JavaScript reads it, too large as an infinity
// of its sign (1e400, a 401-digit integer), too small as a zero of its sign (1e-400); a
// repeated key keeps its first place and takes the last value.
//
// Both rules bound what a value read may cost, whatever the size of the text: nesting deeper
// than MAX_JSON_DEPTH and more than MAX_JSON_VALUES values are refused. A few bytes of text can
// otherwise stand for a value many times their size in memory (each "{}" of a list costs some
// forty bytes as a value), and a large answer that is small on the wire would hold gigabytes.
// The values are counted in one pass before any is built, so a refused text costs no memory
// beyond its own bytes. Texts cost what they hold: each is built once, at its final size, so
// reading a body that is mostly one large data URL costs little more than the body again.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string_view>

#include "json/value.h"

namespace vl_json {

// The deepest nesting of lists and objects accepted (a list or object at the top is the first
// level). Deeper input is refused, so that no later walk over a stored value (writing it back,
// copying it, destroying it) can exhaust a thread's stack.
inline constexpr int MAX_JSON_DEPTH = 512;

// The most values that one text may hold: every list, object, text, number, true, false and
// null counts, keys do not. Far above anything the panel or the service sends; it holds the
// memory of the parsed value under about 150 MB plus the texts' own bytes.
inline constexpr std::size_t MAX_JSON_VALUES = 1'000'000;

enum class Rules { strict, lenient };

// Why a text could not be read; the text describes the problem in plain words.
class JsonTextError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads the one JSON value of `text` by `rules`. Fails with JsonTextError: "not valid UTF-8 (at
// byte N)" (strict rules only), "not JSON (<what> at byte N)", "nested more than 512 levels
// deep", "made of more than 1000000 values". Running out of memory fails with std::bad_alloc;
// what was read so far is dropped without allocating, so the failure reaches the caller.
Value read_json(std::string_view text, Rules rules);

}  // namespace vl_json
