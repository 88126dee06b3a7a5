// Answers of a hostile or broken service against the stand-in: JSON nested without end.

#include "service/client.h"
#include "service/integration/standin.h"
#include "service/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace vl_client::testing {
namespace {

constexpr int kDepthLimit = MAX_ANSWER_DEPTH;

// `lists` nested JSON lists around the number 1.
std::string nested(int lists) { return std::string(lists, '[') + "1" + std::string(lists, ']'); }

// The client runs on the engine's request threads and its worker, whose stacks are those of
// any thread that the C++ library starts (smaller on Windows than on Linux); so each call
// under test runs on such a thread of its own.
template <class F>
auto on_a_thread(F&& f) {
  return std::async(std::launch::async, std::forward<F>(f)).get();
}

// A scripted answer whose body is sent as the text given.
Json raw_answer(int status, const std::string& body) {
  return {{"status", status}, {"body", body}, {"contentType", "application/json"}};
}

Json sync_fault(int status, const std::string& body) {
  Json f = raw_answer(status, body);
  f["path"] = "/api/user/sync";
  return f;
}

// Body depths just within the limit, just past it, and far past it (the answer that used to
// end the process).
const int kDepths[] = {kDepthLimit, kDepthLimit + 1, 200000};

TEST(HostileAnswers, ASyncAnswerNestedPastTheLimitIsNoUser) {
  for (int depth : kDepths) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    Tenant t;
    auto c = t.signed_in_client();
    // The object, `user` and the lists of `name` together nest `depth` levels deep.
    std::string body = R"({"user": {"email": "deep@example.test", "name": )" + nested(depth - 2) + "}}";
    t.fault(sync_fault(200, body));
    if (depth <= kDepthLimit) {
      Account a = on_a_thread([&] { return c->sync(); });
      EXPECT_EQ(a.email, "deep@example.test");
      EXPECT_EQ(a.name, nested(depth - 2));
      EXPECT_TRUE(a.raw["name"].is_array());
      EXPECT_EQ(c->account()->name, a.name);
    } else {
      try {
        on_a_thread([&] { return c->sync(); });
        ADD_FAILURE() << "the sync did not fail";
      } catch (const VLError& e) {
        EXPECT_STREQ(e.what(), "Session expired. Please sign in again.");
        EXPECT_EQ(e.status(), 0);
      }
      EXPECT_TRUE(c->token());
    }
  }
}

TEST(HostileAnswers, AnErrorMessageNestedPastTheLimitIsNoMessage) {
  for (int depth : kDepths) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    Tenant t;
    auto c = t.signed_in_client();
    std::string body = R"({"error": {"message": )" + nested(depth - 2) + "}}";
    t.fault(sync_fault(500, body));
    try {
      on_a_thread([&] { return c->sync(); });
      ADD_FAILURE() << "the sync did not fail";
    } catch (const VLError& e) {
      EXPECT_EQ(e.what(), depth <= kDepthLimit ? nested(depth - 2) : std::string("Request failed (500)."));
      EXPECT_EQ(e.status(), 500);
    }
  }
}

TEST(HostileAnswers, AFontPollNestedPastTheLimitIsAPassingFailure) {
  Tenant t;
  FakeClock clock;
  auto c = t.signed_in_client(&clock);
  Json polls = Json::array();
  for (int depth : kDepths) polls.push_back(raw_answer(200, R"({"status": )" + nested(depth - 1) + "}"));
  t.font({{"jobId", "deepfont1"}, {"polls", 0}, {"pollAnswers", polls}});
  ScratchDir dir;
  write_file(dir / "lettering.png", "not really a png");
  std::vector<std::string> lines;
  FontResult f = on_a_thread([&] {
    return c->generate_font(dir / "lettering.png", [&](const std::string& l) { lines.push_back(l); });
  });
  EXPECT_FALSE(f.bytes.empty());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Server busy (200), retrying…"), 3);
}

}  // namespace
}  // namespace vl_client::testing
