#include "illustrator/layers.h"

#include <gtest/gtest.h>

namespace {

using illustrator_com::BoundsTuple;
using json = nlohmann::ordered_json;

const BoundsTuple kCapture{100, 500, 300, 300};  // 200 x 200 points

struct Case {
  json box;
  std::optional<BoundsTuple> expected;
};

void expect_near(const std::optional<BoundsTuple>& got, const std::optional<BoundsTuple>& want) {
  ASSERT_EQ(got.has_value(), want.has_value());
  if (!want) return;
  for (size_t i = 0; i < 4; ++i) EXPECT_NEAR((*got)[i], (*want)[i], 1e-9) << "entry " << i;
}

TEST(LayerBounds, MapsBoxesInFractionsAndThousandthsIntoTheCapture) {
  const Case cases[] = {
      {json::parse("[0.25, 0.1, 0.75, 0.6]"), BoundsTuple{150, 480, 250, 380}},
      {json::parse("[250, 100, 750, 600]"), BoundsTuple{150, 480, 250, 380}},
      {json::parse(R"({"normalized": [0, 0, 1, 1]})"), BoundsTuple{100, 500, 300, 300}},
      {json::parse(R"({"normalized": [], "absolute": [0, 500, 500, 1000]})"), BoundsTuple{100, 400, 200, 300}},
      {json::parse("[0, 0, 1.5, 1.5]"), BoundsTuple{100, 500, 100.3, 499.7}},
      {json::parse("[-0.1, 0, 0.5, 0.5]"), BoundsTuple{80, 500, 200, 400}},
      {json::parse("[0, 0, 1000, 1000]"), BoundsTuple{100, 500, 300, 300}},
      {json::parse(R"(["0.25", " 0.1", "0.75", "6e-1"])"), BoundsTuple{150, 480, 250, 380}},
      {json::parse(R"({"normalized": 0, "absolute": [0, 0, 1, 1]})"), BoundsTuple{100, 500, 300, 300}},
      {json::parse(R"({"normalized": null, "absolute": [0, 0, 1, 1]})"), BoundsTuple{100, 500, 300, 300}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.box.dump());
    expect_near(illustrator_com::layer_bounds_for(kCapture, c.box), c.expected);
  }
}

TEST(LayerBounds, AnswersAbsentForBoxesItCannotUse) {
  const char* boxes[] = {
      "[0.5, 0.2, 0.5, 0.8]",                          // no width
      "[0.8, 0.2, 0.3, 0.9]",                          // x_max below x_min
      "[10, 10, 1200, 500]",                           // beyond thousandths
      "[0, 0, 1000.5, 10]",
      "[1, 2, 3]",                                     // three entries
      "[0, null, 1, 1]",                               // not a number
      "[0, true, 1, 1]",
      R"([0, "half", 1, 1])",
      R"([0, "inf", 1, 1])",                           // texts that spell no finite number
      R"(["nan", 0, 1, 1])",
      R"({"size": [0, 0, 1, 1]})",                     // neither normalized nor absolute
      R"({"normalized": [0, 0, 1], "absolute": [0, 0, 1, 1]})",  // unusable, no fallback
      "null",
      R"("0, 0, 1, 1")",
  };
  for (const char* box : boxes) {
    SCOPED_TRACE(box);
    EXPECT_FALSE(illustrator_com::layer_bounds_for(kCapture, json::parse(box)).has_value());
  }
}

TEST(LayerBounds, FractionsCountFromTheTopLeftCorner) {
  auto f = illustrator_com::_layer_box_fraction(json::parse("[250, 100, 750, 600]"));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (std::array<double, 4>{0.25, 0.1, 0.5, 0.5}));
}

}  // namespace
