// The fake backend under the service client's unit tests keeps its own word: replies go to the
// requests they were scripted for, in order; an unscripted request and a stall that is never
// ended fail instead of hanging; the session's rules run above it.

#include "platform/fake_http_backend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

namespace vl_test {
namespace {

using vl_platform::http::FailureKind;
using vl_platform::http::HttpFailure;
using vl_platform::http::Request;
using vl_platform::http::Session;

Request get(const std::string& url) {
  Request r;
  r.url = url;
  return r;
}

// The status of the answer, or minus the failure's kind when the exchange failed.
int outcome(Session& s, const Request& r) {
  try {
    return s.send(r).status;
  } catch (const HttpFailure& f) {
    return -1 - static_cast<int>(f.kind());
  }
}

TEST(FakeHttpBackend, RepliesInTheOrderScriptedPerMethodAndPath) {
  FakeHttpBackend fake;
  // A path matches at every origin, so the whole URL is scripted first to come first.
  fake.reply("GET", "https://other.test/a", FakeReply::answer(206));
  fake.reply("GET", "/a", FakeReply::answer(201), 2);
  fake.reply("GET", "/a", FakeReply::answer(202));
  fake.always("GET", "/a", FakeReply::answer(203));
  fake.reply("POST", "/a", FakeReply::answer(204));
  fake.reply("*", "/files/*", FakeReply::answer(205));
  Session s({}, fake.backend());
  Request post = get("https://svc.test/a");
  post.method = "POST";
  const std::string body = "{}";
  post.body = &body;
  const int other = -1 - static_cast<int>(FailureKind::other);
  const std::pair<Request, int> cases[] = {
      {get("https://svc.test/a?x=1"), 201}, {get("https://svc.test/a"), 201}, {post, 204},
      {get("https://svc.test/a"), 202},     {get("https://svc.test/a"), 203}, {get("https://svc.test/a"), 203},
      {post, other},                        {get("https://svc.test/files/1"), 205},
      {get("https://svc.test/files/2"), other}, {get("https://other.test/a"), 206},
      {get("https://svc.test/b"), other},
  };
  for (const auto& [request, want] : cases) EXPECT_EQ(outcome(s, request), want) << request.method << " " << request.url;
  auto received = fake.requests();
  ASSERT_EQ(received.size(), std::size(cases));
  EXPECT_EQ(received[2].body, std::optional<std::string>("{}"));
  EXPECT_EQ(received[0].path(), "/a");
  EXPECT_EQ(fake.requests_to("GET", "/a").size(), 6u);
  EXPECT_EQ(fake.requests_to("GET", "https://other.test/a").size(), 1u);
}

TEST(FakeHttpBackend, AStallThatIsNeverEndedFailsAsAReadTimeOut) {
  FakeHttpBackend fake;
  auto gate = std::make_shared<FakeGate>(std::chrono::milliseconds(50));
  fake.reply("GET", "/slow", FakeReply::answer(200).after(gate));
  Session s({}, fake.backend());
  EXPECT_EQ(outcome(s, get("https://svc.test/slow")), -1 - static_cast<int>(FailureKind::read_timeout));
  gate->open();
  EXPECT_TRUE(gate->pass());
}

TEST(FakeHttpBackend, KeepsTheSessionsLimitsAndRules) {
  FakeHttpBackend fake;
  fake.reply("GET", "/big", FakeReply::answer(200, std::string(11, 'x')));
  fake.always("GET", "/loop", FakeReply::redirect(302, "/loop"));
  vl_platform::http::SessionOptions options;
  options.max_body_bytes = 10;
  options.max_redirects = 3;
  Session s(options, fake.backend());
  const int other = -1 - static_cast<int>(FailureKind::other);
  EXPECT_EQ(outcome(s, get("https://svc.test/big")), other);
  EXPECT_EQ(outcome(s, get("https://svc.test/loop")), other);
  EXPECT_EQ(fake.requests_to("GET", "/loop").size(), 4u);
  EXPECT_THROW(Session({}, nullptr), std::invalid_argument);
}

}  // namespace
}  // namespace vl_test
