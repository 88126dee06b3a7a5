#include "json/read.h"
#include "text/utf8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <string>

namespace vl_json {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

// A list of `n` values in all: the list itself and n - 1 empty objects.
std::string list_of_values(std::size_t n) {
  std::string text = "[";
  for (std::size_t i = 1; i < n; ++i) text += i == 1 ? "{}" : ",{}";
  return text + "]";
}

std::string error_of(std::string_view text, Rules rules) {
  try {
    read_json(text, rules);
  } catch (const JsonTextError& e) {
    return e.what();
  }
  return "";
}

// Texts cut by the service: the lenient rules mend each into valid UTF-8, as JavaScript's
// decoding and JSON.parse do; the strict rules refuse every one of them.
TEST(ReadJson, LenientRulesReadCutTextAsReplacementCharacters) {
  struct Case {
    std::string text;
    std::string read;  // the text value read
    std::string strict_error;
  };
  const Case cases[] = {
      {R"("Ann \ud83d")", "Ann " + kReplacement, "not JSON (a lone surrogate in a \\u escape at byte 11)"},
      {R"("\ude00 end")", kReplacement + " end", "not JSON (a lone surrogate in a \\u escape at byte 7)"},
      {R"("\ud83d\u0041")", kReplacement + "A", "not JSON (a lone surrogate in a \\u escape at byte 13)"},
      {R"("\ud83d\ud83d\ude00")", kReplacement + "\xF0\x9F\x98\x80", "not JSON (a lone surrogate in a \\u escape"},
      {R"("\ud83dx")", kReplacement + "x", "not JSON (a lone surrogate in a \\u escape at byte 7)"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", ""},
      {"\"caf\xE9\"", "caf" + kReplacement, "not valid UTF-8 (at byte 4)"},
      {"\"cut \xF0\x9F\x98\"", "cut " + kReplacement + kReplacement + kReplacement, "not valid UTF-8 (at byte 5)"},
      {"\"a\xFF\\n\xC0\x80z\"", "a" + kReplacement + "\n" + kReplacement + kReplacement + "z",
       "not valid UTF-8 (at byte 2)"},
      {"\"\xED\xA0\xBD\"", kReplacement + kReplacement + kReplacement, "not valid UTF-8 (at byte 1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Value v;
    ASSERT_NO_THROW(v = read_json(c.text, Rules::lenient));
    EXPECT_EQ(v, Value(c.read));
    if (c.strict_error.empty()) {
      EXPECT_EQ(read_json(c.text, Rules::strict), v);
    } else {
      EXPECT_EQ(error_of(c.text, Rules::strict).rfind(c.strict_error, 0), 0u) << error_of(c.text, Rules::strict);
    }
  }
  // Keys are texts too: a cut key reads, and the object keeps its other members.
  const Value answer = read_json("{\"na\\ud83d\": 1, \"name\": \"Jo\xF0\x9F\"}", Rules::lenient);
  EXPECT_EQ(answer, Value::object({{"na" + kReplacement, 1}, {"name", "Jo" + kReplacement + kReplacement}}));
}

// What is not JSON stays refused under both rules, with the same description.
TEST(ReadJson, BothRulesRefuseWhatIsNotJson) {
  const std::string cases[] = {
      "{\"a\": ",
      "{\"user\": {\"name\": \"cut",
      "[1,]",
      "{} {}",
      "",
      "[\xFF]",
      "\"\\x\"",
      "\"\\ud83d\\uZZZZ\"",
      "\"tab\there\"",
      "[01]",
      std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    const std::string lenient = error_of(text, Rules::lenient);
    EXPECT_NE(lenient, "");
    if (vl_text::is_valid_utf8(text)) {
      EXPECT_EQ(error_of(text, Rules::strict), lenient);
    }
  }
}

TEST(ReadJson, NumbersBeyondADoublesRangeReadAsInfinitiesUnderBothRules) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  for (Rules rules : {Rules::strict, Rules::lenient}) {
    const Value v = read_json(R"({"token": "t", "user": {"credits": 1e400, "debt": -1e400, "tiny": 1e-400}})", rules);
    EXPECT_EQ(v["user"]["credits"].get<double>(), inf);
    EXPECT_EQ(v["user"]["debt"].get<double>(), -inf);
    EXPECT_EQ(v["user"]["tiny"].get<double>(), 0.0);
    EXPECT_EQ(v["token"], "t");
  }
}

// However small the text, a value made of more values than the bound is refused whole, under
// both rules; one value fewer reads.
TEST(ReadJson, RefusesMoreValuesThanTheBound) {
  EXPECT_EQ(read_json(list_of_values(MAX_JSON_VALUES), Rules::lenient).size(), MAX_JSON_VALUES - 1);
  for (Rules rules : {Rules::strict, Rules::lenient}) {
    EXPECT_EQ(error_of("{\"user\": " + list_of_values(MAX_JSON_VALUES) + "}", rules),
              "made of more than 1000000 values");
  }
  std::string numbers = "[0";
  for (std::size_t i = 0; i < MAX_JSON_VALUES; ++i) numbers += ",0";
  EXPECT_EQ(error_of(numbers + "]", Rules::strict), "made of more than 1000000 values");
}

// Keys are not values, and what a text holds (colons, brackets, escaped quotes) does not count.
TEST(ReadJson, TheBoundCountsValuesNotKeysNorWhatTextsHold) {
  auto object_of = [](std::size_t members) {
    std::string text = "{";
    for (std::size_t i = 0; i < members; ++i) {
      if (i) text += ", ";
      text += "\"k" + std::to_string(i) + "\": ";
      text += i % 3 == 0 ? R"("a: [{\"}, ")" : i % 3 == 1 ? "-1.5e+3" : "true";
    }
    return text + "}";
  };
  EXPECT_EQ(read_json(object_of(MAX_JSON_VALUES - 1), Rules::strict).size(), MAX_JSON_VALUES - 1);
  EXPECT_EQ(error_of(object_of(MAX_JSON_VALUES), Rules::lenient), "made of more than 1000000 values");
}

// A repeated key keeps its first place and takes the last value, in a small object and in one
// large enough for its keys to be indexed.
TEST(ReadJson, ARepeatedKeyKeepsItsPlaceAndTakesTheLastValue) {
  for (int members : {3, 40}) {
    std::string text = "{";
    for (int i = 0; i < members; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
    text += "\"k1\": \"last\", \"z\": 0}";
    const Value v = read_json(text, Rules::strict);
    ASSERT_EQ(v.size(), static_cast<std::size_t>(members + 1));
    EXPECT_EQ(std::next(v.begin())->get<std::string>(), "last");
    EXPECT_EQ(std::next(v.begin()).key(), "k1");
    EXPECT_EQ(v["k" + std::to_string(members - 1)], members - 1);
  }
}

// A large result is one text, and costs its bytes: a data URL of 100 MB reads under both rules.
TEST(ReadJson, ALargeDataUrlReads) {
  const std::string url = "data:image/png;base64," + std::string(100 * 1000 * 1000, 'A');
  const std::string body = "{\"status\": \"completed\", \"result\": \"" + url + "\"}";
  for (Rules rules : {Rules::strict, Rules::lenient}) {
    const Value v = read_json(body, rules);
    EXPECT_EQ(v["result"].get_ref<const std::string&>().size(), url.size());
  }
}

TEST(IsSet, FollowsTheOneRule) {
  const Value not_set[] = {Value(), Value(false), Value(0), Value(0u), Value(0.0), Value(""), Value::array(),
                           Value::object(), Value(Value::value_t::discarded), Value::binary({})};
  for (const Value& v : not_set) EXPECT_FALSE(is_set(v)) << v.dump();
  const Value set[] = {Value(true), Value(-1), Value(3u), Value(0.5), Value(" "), Value::array({0}),
                       Value::object({{"a", nullptr}}), Value::binary({1}),
                       Value(std::numeric_limits<double>::infinity())};
  for (const Value& v : set) EXPECT_TRUE(is_set(v)) << v.dump();
}

}  // namespace
}  // namespace vl_json
