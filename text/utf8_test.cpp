#include "text/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace {

using namespace vl_text;

TEST(DecodeUtf8, ReadsTheShortestFormsAndRefusesEverythingElse) {
  struct Case {
    const char* what;
    std::string bytes;
    std::optional<char32_t> cp;  // nothing: refused
  };
  const Case cases[] = {
      {"ASCII", "A", 0x41},
      {"NUL", std::string(1, '\0'), 0},
      {"two bytes, least", "\xc2\x80", 0x80},
      {"two bytes, most", "\xdf\xbf", 0x7FF},
      {"three bytes, least", "\xe0\xa0\x80", 0x800},
      {"just below the surrogates", "\xed\x9f\xbf", 0xD7FF},
      {"just above the surrogates", "\xee\x80\x80", 0xE000},
      {"three bytes, most", "\xef\xbf\xbf", 0xFFFF},
      {"four bytes, least", "\xf0\x90\x80\x80", 0x10000},
      {"the last code point", "\xf4\x8f\xbf\xbf", 0x10FFFF},
      {"a stray continuation byte", "\x80", std::nullopt},
      {"another stray continuation byte", "\xbf", std::nullopt},
      {"overlong slash in two bytes", "\xc0\xaf", std::nullopt},
      {"overlong in two bytes, most", "\xc1\xbf", std::nullopt},
      {"overlong in three bytes", "\xe0\x9f\xbf", std::nullopt},
      {"overlong in four bytes", "\xf0\x8f\xbf\xbf", std::nullopt},
      {"the first surrogate", "\xed\xa0\x80", std::nullopt},
      {"the last surrogate", "\xed\xbf\xbf", std::nullopt},
      {"past U+10FFFF", "\xf4\x90\x80\x80", std::nullopt},
      {"lead byte F5", "\xf5\x80\x80\x80", std::nullopt},
      {"a five-byte form", "\xf8\x88\x80\x80\x80", std::nullopt},
      {"lead byte FF", "\xff", std::nullopt},
      {"cut short", "\xe2\x82", std::nullopt},
      {"cut short by four", "\xf0\x9f\x8e", std::nullopt},
      {"a bad continuation byte", "\xe2\x28\xa1", std::nullopt},
      {"nothing left", "", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string text = "ab" + c.bytes;
    std::size_t at = 2;
    EXPECT_EQ(decode_utf8(text, at), c.cp) << c.what;
    EXPECT_EQ(at, c.cp ? text.size() : 2u) << c.what;
  }
}

TEST(PutUtf8, WritesWhatDecodeUtf8ReadsBackForEveryCodePoint) {
  const std::pair<char32_t, std::string> cases[] = {
      {0x00, std::string(1, '\0')},   {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},             {0x7FF, "\xdf\xbf"},
      {0x800, "\xe0\xa0\x80"},        {0xFFFD, "\xef\xbf\xbd"},
      {0xFFFF, "\xef\xbf\xbf"},       {0x10000, "\xf0\x90\x80\x80"},
      {0x1F3A8, "\xf0\x9f\x8e\xa8"},  {0x10FFFF, "\xf4\x8f\xbf\xbf"},
      {0xD800, "\xed\xa0\x80"},  // a surrogate in the three-byte form, as given
  };
  for (const auto& [cp, bytes] : cases) {
    std::string out = "x";
    put_utf8(out, cp);
    EXPECT_EQ(out, "x" + bytes) << std::hex << static_cast<std::uint32_t>(cp);
  }
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    std::string out;
    put_utf8(out, cp);
    std::size_t at = 0;
    const std::optional<char32_t> back = decode_utf8(out, at);
    if (back != cp || at != out.size()) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<std::uint32_t>(cp) << " does not read back";
      break;
    }
  }
}

TEST(IsValidUtf8, NamesTheFirstByteThatBeginsNoWellFormedSequence) {
  struct Case {
    std::string text;
    bool valid;
    std::size_t bad_offset;
  };
  const Case cases[] = {
      {"", true, 0},
      {"plain", true, 0},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xa8", true, 0},
      {"{\"a\": \"\xff\"}", false, 7},
      {"ok\xe2\x82", false, 2},
      {"\xed\xa0\x80", false, 0},
      {"\xc3\xa9\xc0\xaf\xff", false, 2},
  };
  for (const Case& c : cases) {
    std::size_t bad = 99;
    EXPECT_EQ(is_valid_utf8(c.text, &bad), c.valid) << c.text;
    EXPECT_EQ(bad, c.valid ? 99 : c.bad_offset) << c.text;
    EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  }
}

TEST(ToValidUtf8, ReplacesEachByteThatBelongsToNoWellFormedSequence) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain", "plain"},
      {"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xa8", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8e\xa8"},
      {"GPU \xff\xfe!", "GPU \xef\xbf\xbd\xef\xbf\xbd!"},
      {"cut \xe6\x97", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"past \xf4\x90\x80\x80.", "past \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd."},
      {"bad tail \xe2\x28\xa1", "bad tail \xef\xbf\xbd(\xef\xbf\xbd"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_valid_utf8(in), out) << in;
}

TEST(UnicodeWhiteSpace, IsTheWhiteSpacePropertyAndNothingMore) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  // Characters that look blank but are not white space: the zero-width space and joiner, the
  // byte-order mark, the Mongolian vowel separator; and the neighbours of the ranges.
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF,
                     0x200B, 0x200D, 0x2027, 0x202A, 0x2060, 0x3001, 0xFEFF}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(TrimUnicodeWhiteSpace, RemovesWhiteSpaceCharactersAtTheEndsAndStopsAtIllFormedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n Make the  sky\nblue \n", "Make the  sky\nblue"},
      {"\xc2\xa0\xe3\x80\x80Make it red\xe2\x80\xa8", "Make it red"},
      {"\xe2\x80\x94 red \xc3\xa9", "\xe2\x80\x94 red \xc3\xa9"},  // an em dash and an e acute stay
      {"\xc2\x85\xe1\x9a\x80\xe2\x80\x8a", ""},                    // nothing but white space
      {"\xe2\x80\x8bzero width\xe2\x80\x8b", "\xe2\x80\x8bzero width\xe2\x80\x8b"},
      {"\v\fx\x1c", "x\x1c"},  // a file separator is not white space
      // Ill-formed bytes are not white space, however their bits would read.
      {"\xc2\x20x", "\xc2\x20x"},
      {" x \xa0", "x \xa0"},
      {"x\xe2\x80 ", "x\xe2\x80"},
      {"\xff \xff", "\xff \xff"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode_white_space(in), out) << in;
}

}  // namespace
