#include "engine/value.h"

#include <gtest/gtest.h>

namespace vl_cep_engine {
namespace {

TEST(Value, IsSetFollowsTheEnginesRule) {
  const Value not_set[] = {Value(), Value(false), Value(0), Value(0.0), Value(""),
                           Value::array(), Value::object()};
  for (const Value& v : not_set) EXPECT_FALSE(is_set(v)) << v.dump();
  const Value set[] = {Value(true), Value(-1), Value(0.5), Value(" "), Value::array({0}),
                       Value::object({{"a", nullptr}})};
  for (const Value& v : set) EXPECT_TRUE(is_set(v)) << v.dump();
}

TEST(Value, TextOfAValue) {
  EXPECT_EQ(value_text(Value("x\xE2\x80\xA6")), "x\xE2\x80\xA6");
  EXPECT_EQ(value_text(Value(5)), "5");
  EXPECT_EQ(value_text(Value(nullptr)), "null");
  EXPECT_EQ(value_text(Value::array({1, "a"})), R"([1, "a"])");
}

}  // namespace
}  // namespace vl_cep_engine
