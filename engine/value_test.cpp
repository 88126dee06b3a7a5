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

}  // namespace
}  // namespace vl_cep_engine
