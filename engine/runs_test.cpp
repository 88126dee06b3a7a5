// The billed run: the price quote's arithmetic, its wait for the panel's answer, and the small
// pure pieces of the run job.

#include "engine/runs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "engine/api.h"
#include "engine/api_test_peer.h"
#include "engine/api_test_support.h"
#include "engine/wire.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace vl_cep_engine {
namespace {

using namespace std::chrono_literals;

// The 24 bytes of a PNG file that its size reader looks at: signature and IHDR header.
std::string png_header(std::uint32_t w, std::uint32_t h) {
  std::string s = "\x89PNG\r\n\x1a\n";
  s += std::string("\0\0\0\x0d", 4) + "IHDR";
  for (std::uint32_t v : {w, h}) {
    for (int shift = 24; shift >= 0; shift -= 8) s += static_cast<char>((v >> shift) & 0xff);
  }
  return s;
}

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

// The quote's wait, run as the step of a real user job on the worker thread.
class QuoteTest : public ::testing::Test {
 protected:
  QuoteTest() : api_(files(), seams()) {
    api_.client().set_token(std::string("session"));
    vl_test::write_file(capture_, png_header(1500, 1000));
    spec_.label = "HiFi Upscale";
    spec_.options = Value{{"topazScaleFactor", 2}};
    spec_.auto_quote = true;
  }
  static ApiSeams seams() {
    ApiSeams s;
    // Long enough for any answer, short enough that a failing test does not hang its end.
    s.quote_wait = 10s;
    return s;
  }
  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }

  // Submits a job whose body is the quote step and answers its outcome when it ends.
  std::future<bool> start() {
    auto outcome = std::make_shared<std::promise<bool>>();
    auto future = outcome->get_future();
    ApiTestPeer::submit(api_, spec_.label, [this, outcome] {
      outcome->set_value(ApiTestPeer::confirm_price(api_, capture_, spec_));
      return Value();
    });
    return future;
  }
  // Polls until the job has published its quote, gathering the lines seen on the way; null
  // when none came in time (see vl_test::wait_until).
  Value await_quote() {
    Value quote;
    vl_test::wait_until([this, &quote] { return !(quote = poll()["quote"]).is_null(); }, "the quote");
    return quote;
  }
  // One poll, keeping its lines.
  Value poll() {
    Value record = api_.poll();
    for (auto& line : record["lines"]) lines_.push_back(line.get<std::string>());
    return record;
  }
  std::vector<std::string> remaining_lines() {
    poll();
    return lines_;
  }
  void wait_idle() { testing::wait_idle(api_); }

  vl_test::TempFolder dir_;
  Api api_;
  std::filesystem::path capture_ = dir_ / "capture.png";
  ActionSpec spec_;
  std::vector<std::string> lines_;
};

TEST_F(QuoteTest, AYesConfirmsThePublishedQuote) {
  auto outcome = start();
  Value quote = await_quote();
  EXPECT_EQ(to_wire(quote),
            R"({"w": 3000, "h": 2000, "mp": 6.0, "blocks": 1, "cr": 9, "scale": 2, "mpPerBlock": 24, "crPerBlock": 9})");
  EXPECT_EQ(to_wire(api_.answer_quote(true)), R"({"ok": true})");
  ASSERT_TRUE(vl_test::wait_ready(outcome, "the quote step to end"));
  EXPECT_TRUE(outcome.get());
  EXPECT_TRUE(poll()["quote"].is_null());
  EXPECT_EQ(remaining_lines(),
            (std::vector<std::string>{"\u2192 HiFi Upscale", "Waiting for you to confirm 9 CR\u2026"}));
}

TEST_F(QuoteTest, ANoOrNoAnswerCancelsAndWithdrawsTheQuote) {
  // Declined, with each value that does not count as a yes.
  for (const Value& no : {Value(false), Value(nullptr), Value(0), Value("")}) {
    lines_.clear();
    auto outcome = start();
    ASSERT_FALSE(await_quote().is_null());
    api_.answer_quote(no);
    ASSERT_TRUE(vl_test::wait_ready(outcome, "the quote step to end"));
    EXPECT_FALSE(outcome.get()) << to_wire(no);
    wait_idle();
    EXPECT_TRUE(poll()["quote"].is_null());
    EXPECT_EQ(remaining_lines().back(), "Cancelled - no credits used.");
  }

  // Unanswered: the wait ends by itself.
  ApiTestPeer::change_seams(api_, [](ApiSeams& s) { s.quote_wait = 30ms; });
  lines_.clear();
  auto outcome = start();
  ASSERT_TRUE(vl_test::wait_ready(outcome, "the quote step to end"));
  EXPECT_FALSE(outcome.get());
  wait_idle();
  EXPECT_TRUE(poll()["quote"].is_null());
  EXPECT_EQ(remaining_lines(), (std::vector<std::string>{"\u2192 HiFi Upscale", "Waiting for you to confirm 9 CR\u2026",
                                                         "Cancelled - no credits used."}));
}

TEST_F(QuoteTest, AnAnswerGivenBeforeTheQuoteConfirmsNothing) {
  EXPECT_EQ(to_wire(api_.answer_quote(true)), R"({"ok": true})");
  ApiTestPeer::change_seams(api_, [](ApiSeams& s) { s.quote_wait = 30ms; });
  auto outcome = start();
  ASSERT_TRUE(vl_test::wait_ready(outcome, "the quote step to end"));
  EXPECT_FALSE(outcome.get());
}

TEST_F(QuoteTest, TheScaleFactorAndTheFileSizeSetThePrice) {
  vl_test::write_file(capture_, png_header(3000, 2000));
  spec_.options = Value{{"topazScaleFactor", 4}};
  auto outcome = start();
  Value quote = await_quote();
  EXPECT_EQ(quote["w"], 12000);
  EXPECT_EQ(quote["cr"], 36);
  api_.answer_quote(true);
  ASSERT_TRUE(vl_test::wait_ready(outcome, "the quote step to end"));
  EXPECT_TRUE(outcome.get());

  // Without the option the factor is 2; a capture file that is not a PNG quotes 0 x 0.
  vl_test::write_file(capture_, "not a picture");
  spec_.options.reset();
  wait_idle();
  outcome = start();
  EXPECT_EQ(to_wire(await_quote()),
            R"({"w": 0, "h": 0, "mp": 0.0, "blocks": 1, "cr": 9, "scale": 2, "mpPerBlock": 24, "crPerBlock": 9})");
  api_.answer_quote(false);
  ASSERT_TRUE(vl_test::wait_ready(outcome, "the quote step to end"));
}

}  // namespace
}  // namespace vl_cep_engine
