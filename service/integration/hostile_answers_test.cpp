// Answers of a hostile or broken service against the stand-in: JSON nested without end, font
// paths that would move the download to another host or port, and a sign-out that lands while
// a sign-in is on its way.

#include "service/client.h"
#include "service/integration/standin.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <stdexcept>
#include <thread>

namespace vl_client::testing {
namespace {

constexpr int kDepthLimit = vl_json::MAX_JSON_DEPTH;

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
Value raw_answer(int status, const std::string& body) {
  return {{"status", status}, {"body", body}, {"contentType", "application/json"}};
}

Value sync_fault(int status, const std::string& body) {
  Value f = raw_answer(status, body);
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
  Value polls = Value::array();
  for (int depth : kDepths) polls.push_back(raw_answer(200, R"({"status": )" + nested(depth - 1) + "}"));
  t.font({{"jobId", "deepfont1"}, {"polls", 0}, {"pollAnswers", polls}});
  TempFolder dir;
  write_file(dir / "lettering.png", "not really a png");
  std::vector<std::string> lines;
  FontResult f = on_a_thread([&] {
    return c->generate_font(dir / "lettering.png", [&](const std::string& l) { lines.push_back(l); });
  });
  EXPECT_FALSE(f.bytes.empty());
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Server busy (200), retrying…"), 3);
}

// ---- The font's download address ----

bool listen_on(Tenant& t, int port) {
  try {
    t.control("POST", "listen", Value{{"port", port}});
    return true;
  } catch (const std::runtime_error&) {
    return false;  // the port is taken
  }
}

// Two listeners of `t`: `first`, and `first` with one more decimal digit, so that a path that
// begins with that digit, appended to "https://127.0.0.1:<first>", names the second port.
struct DigitPorts {
  int first = 0;
  int second = 0;
  std::string digit;
};

DigitPorts digit_ports(Tenant& t) {
  std::mt19937 gen(std::random_device{}());
  for (int attempt = 0; attempt < 200; ++attempt) {
    int first = std::uniform_int_distribution<int>(1024, 6552)(gen);
    if (!listen_on(t, first)) continue;
    int start = static_cast<int>(gen() % 10);
    for (int i = 0; i < 10; ++i) {
      int d = (start + i) % 10;
      if (listen_on(t, first * 10 + d)) return {first, first * 10 + d, std::to_string(d)};
    }
  }
  throw std::runtime_error("no two free ports that differ by an appended digit");
}

// The font path is appended to the base URL as it came. Whatever the result names, the
// session token goes only to the service's own origin.
TEST(HostileAnswers, TheFontTokenGoesOnlyToTheServicesOwnOrigin) {
  Tenant t;
  DigitPorts ports = digit_ports(t);
  t.add_account("fonts@example.test", "pw", {{"credits", 100}});
  VelloraClient c("https://127.0.0.1:" + std::to_string(ports.first), t.settings());
  c.set_token(t.session_token("fonts@example.test"));
  TempFolder dir;
  write_file(dir / "lettering.png", "not really a png");

  enum Lands { at_service, at_other_port, nowhere };
  struct Case {
    std::string ttf_url;
    Lands lands;
  };
  const Case cases[] = {
      {"/fonts/0a.ttf", at_service},
      {"?font=0a", at_service},
      {ports.digit + "/fonts/0a.ttf", at_other_port},
      {ports.digit + "?font=0a", at_other_port},
      {".other.example/x", nowhere},
      {":8443/x", nowhere},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("ttfUrl \"" + k.ttf_url + "\"");
    t.control("POST", "requests/clear", Value::object());
    t.font({{"submitAnswer", {{"body", {{"ttfUrl", k.ttf_url}}}}}});
    try {
      c.generate_font(dir / "lettering.png");
      ADD_FAILURE() << "the download did not fail";
    } catch (const VLError& e) {
      EXPECT_NE(k.lands, nowhere);
      EXPECT_EQ(e.status(), 404);  // neither listener has that font file
    } catch (const vl_platform::http::HttpFailure&) {
      EXPECT_EQ(k.lands, nowhere);  // not a usable URL
    }
    std::vector<Value> downloads;
    for (const Value& r : t.requests()) {
      if (r["path"] != "/api/mixfont-generate") downloads.push_back(r);
    }
    if (k.lands == nowhere) {
      EXPECT_TRUE(downloads.empty());
      continue;
    }
    ASSERT_EQ(downloads.size(), 1u);
    int port = k.lands == at_service ? ports.first : ports.second;
    EXPECT_EQ(downloads[0]["headers"]["host"], "127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(downloads[0]["headers"].contains("x-auth-token"), k.lands == at_service);
  }
}

// ---- A sign-out during a sign-in ----

// A sign-out that comes while the sign-in's answer is on its way wins, as it does over a sync:
// the new session is not kept, and no account is kept without its token.
TEST(HostileAnswers, ASignOutDuringASignInWins) {
  for (bool signed_in_before : {false, true}) {
    SCOPED_TRACE(signed_in_before ? "signed in before" : "signed out before");
    Tenant t;
    t.add_account("race@example.test", "pw", {{"credits", 7}});
    auto c = t.client();
    if (signed_in_before) c->login("race@example.test", "pw");
    t.fault({{"path", "/api/auth/login"}, {"action", "delay"}, {"delayMs", 600}});
    auto login = std::async(std::launch::async, [&] { return c->login("race@example.test", "pw"); });
    vl_test::wait_until(
        [&] { return t.requests_to("/api/auth/login").size() >= (signed_in_before ? 2u : 1u); },
        "the sign-in to reach the stand-in", std::chrono::milliseconds(10));
    c->sign_out();
    EXPECT_EQ(login.get().credits, 7);
    EXPECT_FALSE(c->token());
    EXPECT_FALSE(c->account());

    // A sign-in begun after the sign-out is kept.
    c->login("race@example.test", "pw");
    EXPECT_TRUE(c->token());
    EXPECT_TRUE(c->account());
  }
}

}  // namespace
}  // namespace vl_client::testing
