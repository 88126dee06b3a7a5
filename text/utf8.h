// UTF-8, read strictly (RFC 3629): a well-formed sequence is the shortest form of a code point
// up to U+10FFFF that is not a surrogate (U+D800 to U+DFFF). Everything else is ill-formed: a
// stray continuation byte, a lead byte C0, C1 or F5 to FF, a sequence cut short, a longer form
// than needed, an encoded surrogate, a value past U+10FFFF. Each rule below says what it does
// with ill-formed bytes; every one of them reads a sequence by the same decoder, decode_utf8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vl_text {

// Decodes the sequence that starts at `text[at]`. Answers its code point and moves `at` past the
// sequence; answers nothing and leaves `at` as it was when the bytes there do not begin a
// well-formed sequence, or when `at` is not before the end of `text`.
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& at);

// True when all of `text` is well-formed; otherwise false, with `bad_offset` (when given) set
// to the offset of the first byte that does not begin a well-formed sequence.
bool is_valid_utf8(std::string_view text, std::size_t* bad_offset = nullptr);

// `bytes` as valid UTF-8: well-formed sequences are kept, and every byte that does not belong to
// one becomes U+FFFD on its own. An ill-formed sequence of three bytes thus becomes three
// replacement characters, not one for each of its longest well-formed beginnings as Unicode's
// recommended practice would make it.
std::string to_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of `cp`, which must not be past U+10FFFF. A surrogate is written in the
// three-byte form like any other code point: what a lone surrogate of an escape becomes is the
// caller's decision, taken before this call.
void put_utf8(std::string& out, char32_t cp);

// True for the characters with Unicode's White_Space property: U+0009 to U+000D, U+0020, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_unicode_white_space(char32_t c);

// `text` without Unicode white space at either end, a view into `text`; inner white space stays.
// The rule for an instruction that a person types, which may carry any kind of space around it.
// Only a well-formed sequence is read as a character: an ill-formed byte is not white space, so
// trimming stops at it.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace vl_text
