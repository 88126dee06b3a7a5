#include "text/ascii.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>

namespace {

using namespace vl_text;

// The C library's classification is the "C" locale's here: no test of this program sets another.
TEST(AsciiBlanks, AreTheBytesThatIsspaceFindsInTheCLocale) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(is_ascii_blank(c), std::isspace(b) != 0) << "byte " << b;
    EXPECT_EQ(is_ascii_blank(c), ASCII_BLANKS.find(c) != std::string_view::npos) << "byte " << b;
  }
}

TEST(Trimming, EachRuleRemovesItsOwnBytesAtTheEndsOnly) {
  using Rule = std::string_view (*)(std::string_view);
  const auto xml = [](std::string_view t) { return trim_xml_white_space(t); };
  const auto ascii = [](std::string_view t) { return trim_ascii_blanks(t); };
  const auto leading_http = [](std::string_view t) { return trim_leading(t, HTTP_WHITE_SPACE); };
  const auto trailing_line_end = [](std::string_view t) { return trim_trailing(t, "\r\n"); };
  const auto dots = [](std::string_view t) { return trim(t, "."); };
  struct Case {
    const char* rule;
    Rule trim;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ASCII blanks", ascii, " \t a b \r\n", "a b"},
      {"ASCII blanks", ascii, "   ", ""},
      {"ASCII blanks", ascii, "", ""},
      {"ASCII blanks", ascii, "\v\fx\v\f", "x"},
      {"ASCII blanks", ascii, "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // a no-break space stays
      {"ASCII blanks", ascii, std::string("\0x\0", 3), std::string("\0x\0", 3)},
      {"XML white space", xml, " \t\r\nx y\n", "x y"},
      {"XML white space", xml, "\vx\f", "\vx\f"},
      {"XML white space", xml, " \n ", ""},
      {"leading HTTP white space", leading_http, " \tx \t", "x \t"},
      {"leading HTTP white space", leading_http, "\r x", "\r x"},
      {"trailing CR and LF", trailing_line_end, "x \r\n\r", "x "},
      {"dots", dots, "..a.b..", "a.b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.trim(c.in), c.out) << c.rule << ": [" << c.in << "]";
}

TEST(Trimming, AnswersAViewIntoTheText) {
  const std::string text = "  word  ";
  const std::string_view trimmed = trim_ascii_blanks(text);
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(trimmed.size(), 4u);
}

TEST(AsciiLower, ChangesTheLettersAToZAndNothingElse) {
  EXPECT_EQ(ascii_lower("COMPLETED Ünïcode"), "completed Ünïcode");
  EXPECT_EQ(ascii_lower("@AZ[`az{"), "@az[`az{");
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    EXPECT_EQ(ascii_lower(one), std::string(1, static_cast<char>(std::tolower(b)))) << "byte " << b;
  }
}

TEST(HexDigitValue, ReadsBothLetterCasesAndRefusesTheNeighbours) {
  const std::pair<char, int> cases[] = {
      {'0', 0},   {'9', 9},   {'a', 10},  {'f', 15},  {'A', 10},  {'F', 15},
      {'/', -1},  {':', -1},  {'@', -1},  {'G', -1},  {'`', -1},  {'g', -1},
      {' ', -1},  {'\0', -1}, {'\xff', -1},
  };
  for (const auto& [c, value] : cases) EXPECT_EQ(hex_digit_value(c), value) << "'" << c << "'";
}

TEST(PutHex, WritesTheAskedDigitsWithLeadingZerosInEitherCase) {
  struct Case {
    std::uint32_t value;
    int digits;
    HexLetters letters;
    const char* want;
  };
  const Case cases[] = {
      {0x00, 2, HexLetters::lower, "00"},       {0x3f, 2, HexLetters::lower, "3f"},
      {0xab, 2, HexLetters::upper, "AB"},       {0xe9, 4, HexLetters::lower, "00e9"},
      {0xd83d, 4, HexLetters::lower, "d83d"},   {0x1ff, 2, HexLetters::lower, "ff"},
      {0xdeadbeef, 8, HexLetters::upper, "DEADBEEF"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    put_hex(out, c.value, c.digits, c.letters);
    EXPECT_EQ(out, std::string("x") + c.want) << c.value;
  }
}

TEST(PutHex, ReadsBackDigitByDigit) {
  for (int b = 0; b < 256; ++b) {
    std::string out;
    put_hex(out, static_cast<std::uint32_t>(b), 2);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(hex_digit_value(out[0]) * 16 + hex_digit_value(out[1]), b);
  }
}

}  // namespace
