// The rules of the billed run: the price quote's arithmetic and the small pure pieces of the
// run job.

#include "engine/run_rules.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "engine/wire.h"

namespace vl_cep_engine {
namespace {

TEST(PriceQuoteTest, PricesTheOutputInBlocksOfMegapixels) {
  struct Case {
    std::int64_t w, h, scale;
    const char* quote;
  };
  const Case cases[] = {
      {1500, 1000, 2,
       R"({"w": 3000, "h": 2000, "mp": 6.0, "blocks": 1, "cr": 9, "scale": 2, "mpPerBlock": 24, "crPerBlock": 9})"},
      {3000, 2000, 4,
       R"({"w": 12000, "h": 8000, "mp": 96.0, "blocks": 4, "cr": 36, "scale": 4, "mpPerBlock": 24, "crPerBlock": 9})"},
      // 23.990404 megapixels: rounded up for the panel, but still one block.
      {2449, 2449, 2,
       R"({"w": 4898, "h": 4898, "mp": 24.0, "blocks": 1, "cr": 9, "scale": 2, "mpPerBlock": 24, "crPerBlock": 9})"},
      // Exactly 24 megapixels is one block; one row more is two.
      {2000, 3000, 2,
       R"({"w": 4000, "h": 6000, "mp": 24.0, "blocks": 1, "cr": 9, "scale": 2, "mpPerBlock": 24, "crPerBlock": 9})"},
      {2000, 3001, 2,
       R"({"w": 4000, "h": 6002, "mp": 24.0, "blocks": 2, "cr": 18, "scale": 2, "mpPerBlock": 24, "crPerBlock": 9})"},
      // A capture whose size could not be read still costs one block.
      {0, 0, 2,
       R"({"w": 0, "h": 0, "mp": 0.0, "blocks": 1, "cr": 9, "scale": 2, "mpPerBlock": 24, "crPerBlock": 9})"},
      // 12.25 megapixels exactly: the tie goes to the even tenth.
      {3500, 3500, 1,
       R"({"w": 3500, "h": 3500, "mp": 12.2, "blocks": 1, "cr": 9, "scale": 1, "mpPerBlock": 24, "crPerBlock": 9})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_wire(price_quote(c.w, c.h, c.scale)), c.quote) << c.w << "x" << c.h << " at " << c.scale;
  }
  // A scale the panel sent without limit cannot overflow the arithmetic.
  Value huge = price_quote(4'000'000'000, 4'000'000'000, 4'000'000'000'000);
  EXPECT_EQ(huge["w"], std::numeric_limits<std::int64_t>::max());
  EXPECT_GE(huge["cr"].get<std::int64_t>(), huge["blocks"].get<std::int64_t>());
}

TEST(PriceQuoteTest, OneDecimalRoundsTheExactBinaryValue) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {12.25, "12.2"}, {0.25, "0.2"},  {0.75, "0.8"},  {0.15, "0.1"},  {12.35, "12.3"},
      {6.0, "6.0"},    {0.0, "0.0"},   {23.990404, "24.0"}, {4823449 / 1048576.0, "4.6"},
  };
  for (const Case& c : cases) EXPECT_EQ(one_decimal_text(c.x), c.text) << c.x;
  EXPECT_EQ(one_decimal(12.25), 12.2);
}

TEST(RunPiecesTest, NamesBudgetsAndTheReducedCaptureLine) {
  EXPECT_EQ(layer_file_name("convert-to-layers", "20240102-030405", 0), "convert-to-layers-20240102-030405-00.png");
  EXPECT_EQ(layer_file_name("a", "s", 7), "a-s-07.png");
  EXPECT_EQ(layer_file_name("a", "s", 100), "a-s-100.png");

  EXPECT_TRUE(uses_vectorize_budget("recraft-vectorize"));
  EXPECT_TRUE(uses_vectorize_budget("Auto-VECTORIZE"));
  EXPECT_FALSE(uses_vectorize_budget("layout"));
  EXPECT_FALSE(uses_vectorize_budget(""));

  EXPECT_EQ(reduced_capture_line(2000, 1500, 3670016),
            "Capture reduced to 2000x1500 (3.5 MB) to stay under the upload limit.");
  EXPECT_EQ(reduced_capture_line(1, 1, 4823449), "Capture reduced to 1x1 (4.6 MB) to stay under the upload limit.");
  EXPECT_EQ(reduced_capture_line(1, 1, 0), "Capture reduced to 1x1 (0.0 MB) to stay under the upload limit.");
}

}  // namespace
}  // namespace vl_cep_engine
