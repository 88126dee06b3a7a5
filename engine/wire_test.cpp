#include "engine/wire.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace vl_cep_engine {
namespace {

TEST(Wire, KeepsKeyOrderAndUsesCommaBlankAndColonBlank) {
  Value v;
  v["zeta"] = 1;
  v["alpha"] = Value::array({true, false, nullptr});
  v["mid"] = Value::object();
  v["list"] = Value::array();
  v["nested"]["b"] = "x";
  v["nested"]["a"] = 2.5;
  EXPECT_EQ(to_wire(v),
            R"({"zeta": 1, "alpha": [true, false, null], "mid": {}, "list": [], )"
            R"("nested": {"b": "x", "a": 2.5}})");
}

TEST(Wire, EscapesTextsToPureAscii) {
  struct Case {
    std::string text;
    std::string wire;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("nul \x00 unit \x1f", 12), R"("nul \u0000 unit \u001f")"},
      {"del \x7f", "\"del \x7f\""},
      {"\xE2\x86\x92 Done\xE2\x80\xA6", R"("\u2192 Done\u2026")"},
      {"caf\xC3\xA9", R"("caf\u00e9")"},
      // Beyond U+FFFF: the surrogate pair of U+1F600.
      {"\xF0\x9F\x98\x80", R"("\ud83d\ude00")"},
      // Bytes that are not UTF-8: a stray continuation byte, a truncated sequence, an
      // overlong slash, an encoded surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xE2\x86", R"("\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string wire = to_wire(Value(c.text));
    EXPECT_EQ(wire, c.wire) << "for " << c.wire;
    for (char ch : wire) EXPECT_LT(static_cast<unsigned char>(ch), 0x80);
  }
}

TEST(Wire, WritesNumbersAsTheyReadBack) {
  EXPECT_EQ(to_wire(Value(0)), "0");
  EXPECT_EQ(to_wire(Value(-42)), "-42");
  EXPECT_EQ(to_wire(Value(std::numeric_limits<std::uint64_t>::max())), "18446744073709551615");
  EXPECT_EQ(to_wire(Value(1.0)), "1.0");
  EXPECT_EQ(to_wire(Value(0.1)), "0.1");
  EXPECT_EQ(to_wire(Value(1e-5)), "1e-05");
  // JSON has no form for these; null keeps the answer readable.
  EXPECT_EQ(to_wire(Value(std::numeric_limits<double>::quiet_NaN())), "null");
  EXPECT_EQ(to_wire(Value(std::numeric_limits<double>::infinity())), "null");
}

TEST(Wire, ReadsWhatItWritesWithKeyOrder) {
  Value v = from_json_text(R"({"b": 1, "a": {"y": "\u2192", "x": [1, 2.5, "s"]}, "c": null})");
  EXPECT_EQ(to_wire(v), R"({"b": 1, "a": {"y": "\u2192", "x": [1, 2.5, "s"]}, "c": null})");
  EXPECT_EQ(from_json_text(to_wire(v)), v);
  // A repeated key keeps its first place and its last value, as JSON readers commonly do.
  EXPECT_EQ(to_wire(from_json_text(R"({"k": 1, "j": 2, "k": 3})")), R"({"k": 3, "j": 2})");
}

TEST(Wire, ReadsEveryFormOfJsonText) {
  struct Case {
    std::string text;
    std::string wire;
  };
  const Case cases[] = {
      {" \t\r\n{ \"a\" : [ ] , \"b\":{}}\n", R"({"a": [], "b": {}})"},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", R"("\u00e9\ud83d\ude00/\b\f\n\r\t\"\\")"},
      {"\"caf\xC3\xA9\"", R"("caf\u00e9")"},
      {"[0, -0, 12, -34, 18446744073709551615, -9223372036854775808]",
       "[0, 0, 12, -34, 18446744073709551615, -9223372036854775808]"},
      {"[1.5, -2.25e3, 1E-2, 0.0, 18446744073709551616]", "[1.5, -2250.0, 0.01, 0.0, 1.8446744073709552e+19]"},
      {"[true, false, null]", "[true, false, null]"},
      {"\xEF\xBB\xBF{}", "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(to_wire(from_json_text(c.text)), c.wire) << c.text;
}

TEST(Wire, RefusesBadInputWithAPlainDescription) {
  struct Case {
    std::string text;
    std::string starts_with;
  };
  const Case cases[] = {
      {"{\"a\": \"\xff\"}", "not valid UTF-8 (at byte 7)"},
      {"{\"a\": ", "not JSON ("},
      {"{} {}", "not JSON ("},
      {"nope", "not JSON ("},
      {"", "not JSON ("},
      {"[1,]", "not JSON (unexpected character at byte 3)"},
      {"{\"a\" 1}", "not JSON (expected ':' at byte 5)"},
      {"{1: 2}", "not JSON (expected a key in double quotes at byte 1)"},
      {"[01]", "not JSON ("},
      {"[-]", "not JSON (a number without digits at byte 2)"},
      {"[1.]", "not JSON ("},
      {"\"tab\there\"", "not JSON (a control character inside a text at byte 4)"},
      {"\"\\ud800\"", "not JSON (a lone surrogate in a \\u escape"},
      {"\"\\udc00\"", "not JSON (a lone surrogate in a \\u escape"},
      {"\"\\x\"", "not JSON (an invalid escape at byte 2)"},
      {"\"open", "not JSON (a text without its closing quote"},
      {"tru", "not JSON (invalid literal at byte 0)"},
      {std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'),
       "nested more than 512 levels deep"},
  };
  for (const Case& c : cases) {
    try {
      from_json_text(c.text);
      ADD_FAILURE() << "accepted: " << c.text.substr(0, 40);
    } catch (const JsonTextError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.starts_with, 0), 0u) << e.what();
    }
  }
  // The deepest accepted nesting still reads, and writes back.
  std::string deepest = std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']');
  EXPECT_EQ(to_wire(from_json_text(deepest)).size(), deepest.size());
}

TEST(Wire, ReadsNumbersBeyondTheRangeOfADoubleAsJavaScriptDoes) {
  // Valid JSON whatever its size: too large a magnitude reads as an infinity of its sign, too
  // small a one as a zero of its sign; both write back by the rule for values without a JSON
  // form (null), or as the zero they became.
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {"1e400", inf},
      {"-1e400", -inf},
      {"1E+400", inf},
      {"1.5e308", 1.5e308},
      {"1234.5e306", inf},
      {"0.00001e313", 1e308},
      {"0.00001e314", inf},
      {"1" + std::string(400, '0'), inf},
      {"-" + std::string(401, '9'), -inf},
      {"1" + std::string(400, '0') + "e-400", 1.0},
      {"1e99999999999999999999999999", inf},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"123456789e-400", 0.0},
      {"0.0000001e-320", 0.0},
      {"1e-99999999999999999999999999", 0.0},
      {"0e99999", 0.0},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
  };
  for (const Case& c : cases) {
    Value v;
    ASSERT_NO_THROW(v = from_json_text(c.text)) << c.text.substr(0, 40);
    ASSERT_TRUE(v.is_number_float()) << c.text.substr(0, 40);
    EXPECT_EQ(v.get<double>(), c.value) << c.text.substr(0, 40);
    EXPECT_EQ(std::signbit(v.get<double>()), std::signbit(c.value)) << c.text.substr(0, 40);
  }
  EXPECT_EQ(to_wire(from_json_text("{\"a\": [1e400, -1e400, 1e-400, -1e-400, " + std::string(401, '7') + "]}")),
            R"({"a": [null, null, 0.0, -0.0, null]})");
}

TEST(Wire, KeysThatWriteTheSameAreWrittenOnceTheFirstKept) {
  // Two different keys whose bytes are not UTF-8 both come out as U+FFFD; so does a key that
  // is U+FFFD itself. The object written keeps only the first of them, so that it never holds
  // one key twice.
  Value v;
  v["\xff"] = 1;
  v["ok"] = 2;
  v["\xfe"] = 3;
  v["\xEF\xBF\xBD"] = 4;
  v["a\x80"] = 5;
  v["a\x81"] = Value::object({{"\xc0", 6}, {"\xc1", 7}});
  const std::string wire = to_wire(v);
  EXPECT_EQ(wire, R"({"\ufffd": 1, "ok": 2, "a\ufffd": 5})");
  // Every key of what is read back was written once.
  EXPECT_EQ(from_json_text(wire).size(), 3u);
  // Distinct keys that are UTF-8 are all written, in their order.
  Value plain;
  plain["\xEF\xBF\xBD"] = 1;
  plain["\xEF\xBF\xBDx"] = 2;
  plain["b"] = Value::object({{"\xc3\xa9", 3}, {"e", 4}});
  EXPECT_EQ(to_wire(plain), R"({"\ufffd": 1, "\ufffdx": 2, "b": {"\u00e9": 3, "e": 4}})");
}

TEST(Wire, ReadsALargeTextWhole) {
  std::string big(5 * 1024 * 1024, 'x');
  Value v = from_json_text("{\"pad\": \"" + big + "\"}");
  EXPECT_EQ(v["pad"].get_ref<const std::string&>().size(), big.size());
}

TEST(Value, TextOfAValue) {
  EXPECT_EQ(value_text(Value("x\xE2\x80\xA6")), "x\xE2\x80\xA6");
  EXPECT_EQ(value_text(Value(5)), "5");
  EXPECT_EQ(value_text(Value(nullptr)), "null");
  EXPECT_EQ(value_text(Value::array({1, "a"})), R"([1, "a"])");
}

}  // namespace
}  // namespace vl_cep_engine
