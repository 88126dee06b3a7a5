// The price quote's wait for the panel's answer, run as a step of a real user job.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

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
