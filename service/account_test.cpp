// Sign-in and account sync over the fake backend: the account read from each shape of answer,
// failures that change neither token nor account, the service's 401, and a sign-out that lands
// while an answer is on its way.

#include "service/fake_service.h"

#include <gtest/gtest.h>

#include <future>

namespace vl_client::testing {
namespace {

TEST(SignIn, ReadsTheAccountByTheServiceRules) {
  struct Case {
    Value answer;
    std::string email, name;
    long long credits;
    bool admin;
  };
  const Case cases[] = {
      {{{"token", "t1"}}, "typed@example.test", "", 0, false},
      {{{"token", "t2"}, {"user", {{"email", ""}, {"name", "N"}, {"credits", 12.7}}}}, "typed@example.test", "N", 12, false},
      {{{"token", "t3"}, {"user", {{"email", "srv@example.test"}, {"credits", "15"}, {"isAdmin", 1}}}}, "srv@example.test", "", 15, true},
      {{{"token", "t4"}, {"user", {{"credits", nullptr}, {"isAdmin", 0}, {"name", 5}}}}, "typed@example.test", "5", 0, false},
      {{{"token", "t5"}, {"user", "not an object"}}, "typed@example.test", "", 0, false},
      {{{"token", 99}, {"user", {{"isAdmin", ""}, {"credits", Value::array({3})}}}}, "typed@example.test", "", 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer.dump());
    FakeService s;
    s.signed_in("held-before");
    s.http.reply("POST", "/api/auth/login", json_answer(200, k.answer));
    Account a = s.client->login("typed@example.test", "pa ss ");
    EXPECT_EQ(a.email, k.email);
    EXPECT_EQ(a.name, k.name);
    EXPECT_EQ(a.credits, k.credits);
    EXPECT_EQ(a.is_admin, k.admin);
    const Value* user = member(k.answer, "user");
    EXPECT_EQ(a.raw, user && user->is_object() ? *user : Value::object());
    EXPECT_EQ(s.client->token(), text_form(k.answer["token"]));
    ASSERT_TRUE(s.client->account());
    EXPECT_EQ(s.client->account()->email, k.email);

    auto sent = s.http.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, std::optional<std::string>(R"({"email":"typed@example.test","password":"pa ss "})"));
    EXPECT_FALSE(sent[0].header("x-auth-token"));  // never sent, even when one is held
    EXPECT_EQ(sent[0].timeout, std::chrono::seconds(120));
  }
}

TEST(SignIn, FailuresChangeNeitherTokenNorAccount) {
  struct Case {
    FakeReply reply;
    Expected want;
  };
  const std::string reach = "Could not reach " + kService + ": ";
  const Case cases[] = {
      {json_answer(401, {{"error", "Invalid email or password."}}), {"Invalid email or password.", 401}},
      {json_answer(200, {{"token", ""}, {"user", {{"email", "x"}}}}), {"The server did not return a session token."}},
      {json_answer(200, {{"token", nullptr}}), {"The server did not return a session token."}},
      {FakeReply::answer(200, "<html>maintenance</html>", "text/html"), {"The server did not return a session token."}},
      {json_answer(429, {{"error", {{"message", "Slow down."}}}}), {"Slow down.", 429}},
      {FakeReply::answer(403, ""), {"Request failed (403).", 403}},
      {FakeReply::drop(), {reach + "The server closed the connection without answering.", 0, false, 0, true}},
      {FakeReply::read_timeout(), {kService + " did not respond in time."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want.text);
    FakeService s;
    s.signed_in("kept");
    s.client->set_account(Account{"before@example.test", "B", 7, false, Value::object()});
    s.http.reply("POST", "/api/auth/login", k.reply);
    expect_error(error_of([&] { s.client->login("u@example.test", "pw"); }), k.want);
    EXPECT_EQ(s.client->token(), "kept");
    EXPECT_EQ(s.client->account()->email, "before@example.test");
  }
}

TEST(AccountSync, ReplacesTheAccountFromTheUserObject) {
  FakeService s;
  s.signed_in("tok-s");
  s.http.reply("GET", "/api/user/sync", json_answer(200, {{"user", {{"email", "s@example.test"}, {"credits", 30}}}}));
  s.http.reply("GET", "/api/user/sync", json_answer(200, {{"user", {{"credits", "8"}}}}));
  EXPECT_EQ(s.client->sync().credits, 30);
  EXPECT_EQ(s.client->account()->email, "s@example.test");
  EXPECT_EQ(s.client->sync().email, "");  // no typed email to fall back on
  EXPECT_EQ(s.client->account()->credits, 8);
  auto sent = s.http.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("x-auth-token"), "tok-s");
  EXPECT_EQ(sent[0].timeout, std::chrono::seconds(60));
}

// A user that is not there, the service's refusal of the token (401) and every other failure
// keep the token and the account as they were; the engine decides on the 401.
TEST(AccountSync, FailuresKeepTheTokenAndTheAccount) {
  struct Case {
    FakeReply reply;
    Expected want;
  };
  const std::string deep = R"({"user": {"email": "deep@example.test", "name": )" + std::string(vl_json::MAX_JSON_DEPTH - 1, '[') +
                           std::string(vl_json::MAX_JSON_DEPTH - 1, ']') + "}}";
  const Case cases[] = {
      {json_answer(200, Value::object()), {"Session expired. Please sign in again."}},
      {json_answer(200, {{"user", Value::object()}}), {"Session expired. Please sign in again."}},
      {json_answer(200, {{"user", nullptr}}), {"Session expired. Please sign in again."}},
      {json_answer(200, {{"user", Value::array({1})}}), {"Session expired. Please sign in again."}},
      {FakeReply::answer(200, deep), {"Session expired. Please sign in again."}},
      {json_answer(401, {{"error", "Session expired."}}), {"Session expired.", 401}},
      {FakeReply::answer(401, ""), {"Request failed (401).", 401}},
      {FakeReply::answer(503, "<html>down</html>", "text/html"), {"Request failed (503).", 503}},
      {FakeReply::connect_timeout(), {kService + " did not respond in time.", 0, false, 0, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want.text);
    FakeService s;
    s.signed_in("tok-f");
    s.client->set_account(Account{"old@example.test", "", 1, false, Value::object()});
    s.http.reply("GET", "/api/user/sync", k.reply);
    expect_error(error_of([&] { s.client->sync(); }), k.want);
    EXPECT_EQ(s.client->token(), "tok-f");
    EXPECT_EQ(s.client->account()->email, "old@example.test");
  }
}

// A sign-out that comes while a sign-in's or a sync's answer is on its way wins: the call still
// answers the account, but neither a new session nor an account without its token is kept. A
// sign-in begun after the sign-out is kept.
TEST(AccountSync, ASignOutWhileTheAnswerIsOnItsWayWins) {
  enum Call { sign_in_signed_out, sign_in_signed_in, sync };
  for (Call call : {sign_in_signed_out, sign_in_signed_in, sync}) {
    SCOPED_TRACE(call);
    FakeService s;
    if (call != sign_in_signed_out) s.signed_in("tok-before");
    auto gate = std::make_shared<FakeGate>();
    const Value user = {{"email", "race@example.test"}, {"credits", 7}};
    s.http.reply("*", "/api/*", json_answer(200, {{"token", "tok-new"}, {"user", user}}).after(gate));
    auto answer = std::async(std::launch::async, [&] {
      return call == sync ? s.client->sync() : s.client->login("race@example.test", "pw");
    });
    ASSERT_TRUE(s.http.wait_for_requests(1));
    s.client->sign_out();
    gate->open();
    EXPECT_EQ(answer.get().credits, 7);
    EXPECT_FALSE(s.client->token());
    EXPECT_FALSE(s.client->account());

    s.http.reply("POST", "/api/auth/login", json_answer(200, {{"token", "tok-after"}, {"user", user}}));
    s.client->login("race@example.test", "pw");
    EXPECT_EQ(s.client->token(), "tok-after");
    EXPECT_TRUE(s.client->account());
  }
}

}  // namespace
}  // namespace vl_client::testing
