#include "service/values.h"

#include <gtest/gtest.h>

#include <limits>

namespace vl_client {
namespace {

TEST(IsSet, FollowsTheServiceRule) {
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"false", false}, {"0", false},    {"0.0", false}, {"\"\"", false},
      {"[]", false},   {"{}", false},    {"true", true},  {"1", true},    {"-1", true},
      {"0.5", true},   {"\" \"", true},  {"\"0\"", true}, {"[0]", true},  {"{\"a\":null}", true},
  };
  for (const auto& [text, want] : cases) {
    Value v = Value::parse(text);
    EXPECT_EQ(is_set(&v), want) << text;
  }
  EXPECT_FALSE(is_set(nullptr));
  Value o = Value::parse(R"({"a": 1})");
  EXPECT_TRUE(is_set(o, "a"));
  EXPECT_FALSE(is_set(o, "b"));
  EXPECT_FALSE(is_set(Value::parse("[1]"), "a"));  // not an object
}

std::string nested(int lists) { return std::string(lists, '[') + std::string(lists, ']'); }

// Answers nested up to the limit are read; deeper ones, and text that is not JSON, are not.
// Brackets inside texts are not nesting, whatever escapes come before them.
TEST(ParseAnswer, RefusesNestingPastTheLimit) {
  const std::string brackets(2 * vl_json::MAX_JSON_DEPTH, '[');
  const std::pair<std::string, bool> cases[] = {
      {nested(vl_json::MAX_JSON_DEPTH), true},
      {nested(vl_json::MAX_JSON_DEPTH + 1), false},
      {nested(200000), false},
      {"{\"a\": " + nested(vl_json::MAX_JSON_DEPTH - 1) + "}", true},
      {"{\"a\": " + nested(vl_json::MAX_JSON_DEPTH) + "}", false},
      {"{\"a\": \"" + brackets + "\"}", true},
      {"{\"a\": \"\\\"" + brackets + "\", \"b\": \"\\\\\"}", true},
      {"[" + nested(vl_json::MAX_JSON_DEPTH - 1) + ", " + nested(vl_json::MAX_JSON_DEPTH - 1) + "]", true},
      {"[\"\\\\\", " + nested(vl_json::MAX_JSON_DEPTH) + "]", false},
      {"", false},
      {"{\"a\": 1", false},
      {"<html>", false},
  };
  for (const auto& [text, read] : cases) {
    EXPECT_EQ(!parse_answer(text).is_discarded(), read) << text.substr(0, 60) << " (" << text.size() << " bytes)";
  }
  EXPECT_EQ(parse_answer(R"({"a": "[[", "b": [1]})"), Value::parse(R"({"a": "[[", "b": [1]})"));
}

TEST(WholeNumber, CutsFractionsAndReadsWholeTexts) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  const std::pair<const char*, long long> cases[] = {
      {"12", 12},        {"12.7", 12},           {"-2.9", -2},       {"\"15\"", 15},
      {"\" 15 \"", 15},  {"\"-3\"", -3},         {"\"+4\"", 4},      {"null", 0},
      {"\"1.5\"", 0},    {"\"abc\"", 0},         {"\"\"", 0},        {"\"-\"", 0},
      {"[1]", 0},        {"{\"a\":1}", 0},       {"true", 0},        {"1e30", kMax},
      {"-1e30", kMin},   {"\"99999999999999999999\"", kMax},        {"18446744073709551615", kMax},
  };
  for (const auto& [text, want] : cases) {
    Value v = Value::parse(text);
    EXPECT_EQ(whole_number(&v), want) << text;
  }
  EXPECT_EQ(whole_number(nullptr), 0);
}

TEST(TextForm, GivesTextsAsTheyAreAndOtherValuesAsJson) {
  EXPECT_EQ(text_form(Value("a b")), "a b");
  EXPECT_EQ(text_form(Value(12345)), "12345");
  EXPECT_EQ(text_form(Value(2.5)), "2.5");
  EXPECT_EQ(text_form(Value(true)), "true");
  EXPECT_EQ(text_form(Value::parse("[1,\"x\"]")), "[1,\"x\"]");
}

TEST(MinutesSeconds, CutsToWholeSeconds) {
  const std::pair<double, const char*> cases[] = {{0, "0:00"}, {2.5, "0:02"}, {12, "0:12"}, {65.9, "1:05"},
                                                  {3600, "60:00"}, {-1, "0:00"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(minutes_seconds(s), text) << s;
}

}  // namespace
}  // namespace vl_client
