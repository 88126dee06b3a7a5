// Text rules on single bytes, for texts whose syntax is ASCII: which bytes are blanks, trimming
// them, ASCII letter case and hexadecimal digits.
//
// No rule here depends on the C library's locale, and none of them changes or matches a byte from
// 0x80 up: a UTF-8 text passes through every one of them with its other characters unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vl_text {

// The six ASCII blanks, the bytes that the C library's isspace() finds in the "C" locale:
// space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr std::string_view ASCII_BLANKS = " \t\n\v\f\r";

// White space as XML defines it (its S production): space, tab, carriage return and line feed.
inline constexpr std::string_view XML_WHITE_SPACE = " \t\r\n";

// The optional white space around an HTTP field value (RFC 9110's OWS): space and tab.
inline constexpr std::string_view HTTP_WHITE_SPACE = " \t";

// True for the bytes of ASCII_BLANKS.
bool is_ascii_blank(char c);

// `text` without the bytes listed in `set` at its start, at its end, or at both ends. The answer
// is a view into `text`; inner bytes stay as they are.
std::string_view trim_leading(std::string_view text, std::string_view set);
std::string_view trim_trailing(std::string_view text, std::string_view set);
std::string_view trim(std::string_view text, std::string_view set);

// `text` without ASCII blanks at either end, a view into `text`. The rule for texts that people
// type or that a service sends where only ASCII blanks are expected (e-mail addresses, paths,
// identifiers, statuses).
std::string_view trim_ascii_blanks(std::string_view text);

// `text` without XML white space at either end, a view into `text`.
std::string_view trim_xml_white_space(std::string_view text);

// `text` with the letters A to Z made a to z; every other byte stays.
std::string ascii_lower(std::string_view text);

// The value of one hexadecimal digit (0-9, a-f, A-F), or -1 for any other byte.
int hex_digit_value(char c);

// Which letters stand for the hexadecimal digits ten to fifteen.
enum class HexLetters { lower, upper };

// Appends the lowest `digits` hexadecimal digits of `value`, the most significant first, with
// leading zeros: put_hex(out, 0x3f, 2) appends "3f", put_hex(out, 0xe9, 4) appends "00e9".
// `digits` is at most 8.
void put_hex(std::string& out, std::uint32_t value, int digits,
             HexLetters letters = HexLetters::lower);

}  // namespace vl_text
