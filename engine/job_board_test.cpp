#include "engine/job_board.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "engine/wire.h"
#include "tests/support/wait.h"

namespace vl_cep_engine {
namespace {

using namespace std::chrono_literals;

TEST(JobBoardTest, OneJobHoldsTheBoardAndItsLinesAreHandedOutOnce) {
  JobBoard board;
  EXPECT_EQ(to_wire(board.poll()), R"({"lines": [], "busy": "", "done": null, "quote": null})");
  board.say("left from before");
  board.set_done(Value{{"ok", true}});

  EXPECT_EQ(board.begin("Vectorize"), "");
  EXPECT_EQ(board.begin("Upscale"), "Vectorize");
  board.say("first");
  board.say("second");
  EXPECT_EQ(to_wire(board.poll()), R"({"lines": ["first", "second"], "busy": "Vectorize", "done": null, "quote": null})");
  EXPECT_EQ(to_wire(board.poll()["lines"]), "[]");

  board.set_done(Value{{"ok", false}, {"error", "No."}});
  board.end();
  EXPECT_EQ(board.busy_label(), "");
  EXPECT_EQ(to_wire(board.poll()), R"({"lines": [], "busy": "", "done": {"ok": false, "error": "No."}, "quote": null})");
  EXPECT_EQ(board.begin("Upscale"), "");
  EXPECT_TRUE(board.poll()["done"].is_null());
}

TEST(JobBoardTest, OnlyAnAnswerGivenAfterTheQuoteIsPublishedCounts) {
  JobBoard board;
  board.answer_quote(true);
  board.publish_quote(Value{{"cr", 9}});
  EXPECT_EQ(to_wire(board.poll()["quote"]), R"({"cr": 9})");
  EXPECT_FALSE(board.await_answer(20ms));

  auto answer = std::async(std::launch::async, [&board] { return board.await_answer(vl_test::TEST_WAIT); });
  board.answer_quote(true);
  ASSERT_TRUE(vl_test::wait_ready(answer, "the answer"));
  EXPECT_TRUE(answer.get());

  board.publish_quote(Value{{"cr", 3}});
  board.answer_quote(false);
  EXPECT_FALSE(board.await_answer(10s));
  board.withdraw_quote();
  EXPECT_TRUE(board.poll()["quote"].is_null());
}

}  // namespace
}  // namespace vl_cep_engine
