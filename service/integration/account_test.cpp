// Sign-in, account sync and sign-out against the stand-in service.

#include "service/client.h"
#include "service/integration/standin.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vl_client::testing {
namespace {

TEST(Login, StoresTheTokenAndTheAccount) {
  Tenant t;
  t.add_account("Dana@Example.test", "pa ss ", {{"name", "Dana"}, {"credits", 42}, {"isAdmin", true}});
  auto c = t.client();
  c->set_token("held-before");
  Account a = c->login("Dana@Example.test", "pa ss ");
  EXPECT_EQ(a.email, "Dana@Example.test");
  EXPECT_EQ(a.name, "Dana");
  EXPECT_EQ(a.credits, 42);
  EXPECT_TRUE(a.is_admin);
  EXPECT_EQ(a.raw["credits"], 42);
  ASSERT_TRUE(c->token());
  EXPECT_EQ(c->token()->rfind("tok_", 0), 0u);
  EXPECT_EQ(c->account()->email, a.email);

  auto rec = t.requests_to("/api/auth/login");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_FALSE(rec[0]["headers"].contains("x-auth-token"));  // never sent, even when one is held
  EXPECT_EQ(rec[0]["json"].dump(), R"({"email":"Dana@Example.test","password":"pa ss "})");
  EXPECT_EQ(rec[0]["headers"]["origin"], PLUGIN_ORIGIN);

  // The session's cookie goes back with the next call, beside the new token.
  c->sync();
  auto sync = t.requests_to("/api/user/sync");
  ASSERT_EQ(sync.size(), 1u);
  EXPECT_TRUE(sync[0]["cookies"].contains("vl_session"));
  EXPECT_EQ(sync[0]["headers"]["x-auth-token"], *c->token());
}

// Sign-in answers of every shape: the account built from them, or the failure.
TEST(Login, ReadsTheAnswerByTheServiceRules) {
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
    Tenant t;
    t.add_account("typed@example.test", "pw", {{"loginAnswer", {{"status", 200}, {"body", k.answer}}}});
    auto c = t.client();
    Account a = c->login("typed@example.test", "pw");
    EXPECT_EQ(a.email, k.email) << k.answer.dump();
    EXPECT_EQ(a.name, k.name) << k.answer.dump();
    EXPECT_EQ(a.credits, k.credits) << k.answer.dump();
    EXPECT_EQ(a.is_admin, k.admin) << k.answer.dump();
    EXPECT_EQ(*c->token(), text_form(k.answer["token"]));
    if (!k.answer.contains("user") || !k.answer["user"].is_object()) {
      EXPECT_EQ(a.raw, Value::object());
    }
  }
}

TEST(Login, FailuresChangeNeitherTokenNorAccount) {
  struct Case {
    Value login_answer;  // null: the real check of the password
    std::string password;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {Value(), "wrong", "Invalid email or password.", 401},
      {{{"status", 200}, {"body", {{"token", ""}, {"user", {{"email", "x"}}}}}}, "pw", "The server did not return a session token.", 0},
      {{{"status", 200}, {"body", {{"token", nullptr}}}}, "pw", "The server did not return a session token.", 0},
      {{{"status", 200}, {"body", "<html>maintenance</html>"}}, "pw", "The server did not return a session token.", 0},
      {{{"status", 429}, {"body", {{"error", {{"message", "Slow down."}}}}}}, "pw", "Slow down.", 429},
      {{{"status", 403}, {"body", ""}}, "pw", "Request failed (403).", 403},
  };
  for (const Case& k : cases) {
    Tenant t;
    Value extra = Value::object();
    if (!k.login_answer.is_null()) extra["loginAnswer"] = k.login_answer;
    t.add_account("u@example.test", "pw", extra);
    auto c = t.client();
    c->set_token("kept");
    Account before{"before@example.test", "B", 7, false, Value::object()};
    c->set_account(before);
    try {
      c->login("u@example.test", k.password);
      ADD_FAILURE() << k.text;
    } catch (const VLError& e) {
      EXPECT_EQ(e.what(), k.text);
      EXPECT_EQ(e.status(), k.status);
    }
    EXPECT_EQ(c->token(), "kept");
    EXPECT_EQ(c->account()->email, "before@example.test");
  }
}

TEST(Sync, ReplacesTheAccountFromTheUserObject) {
  Tenant t;
  t.add_account("s@example.test", "pw", {{"credits", 30}});
  auto c = t.client();
  c->set_token(t.session_token("s@example.test"));
  Account a = c->sync();
  EXPECT_EQ(a.email, "s@example.test");
  EXPECT_EQ(a.credits, 30);
  EXPECT_EQ(c->account()->credits, 30);

  Tenant u;
  u.add_account("n@example.test", "pw", {{"syncAnswer", {{"status", 200}, {"body", {{"user", {{"credits", "8"}}}}}}}});
  auto d = u.client();
  d->set_token(u.session_token("n@example.test"));
  EXPECT_EQ(d->sync().email, "");  // no typed email to fall back on
  EXPECT_EQ(d->account()->credits, 8);
}

TEST(Sync, FailuresKeepTheTokenAndTheAccount) {
  struct Case {
    Value sync_answer;
    bool bad_token;
    std::string text;
    int status;
  };
  const Case cases[] = {
      {{{"status", 200}, {"body", Value::object()}}, false, "Session expired. Please sign in again.", 0},
      {{{"status", 200}, {"body", {{"user", Value::object()}}}}, false, "Session expired. Please sign in again.", 0},
      {{{"status", 200}, {"body", {{"user", nullptr}}}}, false, "Session expired. Please sign in again.", 0},
      {{{"status", 200}, {"body", {{"user", Value::array({1})}}}}, false, "Session expired. Please sign in again.", 0},
      {Value(), true, "Session expired.", 401},
      {{{"status", 401}, {"body", ""}}, false, "Request failed (401).", 401},
      {{{"status", 503}, {"body", "<html>down</html>"}}, false, "Request failed (503).", 503},
  };
  for (const Case& k : cases) {
    Tenant t;
    Value extra = Value::object();
    if (!k.sync_answer.is_null()) extra["syncAnswer"] = k.sync_answer;
    t.add_account("f@example.test", "pw", extra);
    auto c = t.client();
    std::string token = k.bad_token ? "tok_unknown" : t.session_token("f@example.test");
    c->set_token(token);
    c->set_account(Account{"old@example.test", "", 1, false, Value::object()});
    try {
      c->sync();
      ADD_FAILURE() << k.text;
    } catch (const VLError& e) {
      EXPECT_EQ(e.what(), k.text);
      EXPECT_EQ(e.status(), k.status);
    }
    EXPECT_EQ(c->token(), token);
    EXPECT_EQ(c->account()->email, "old@example.test");
  }
}

TEST(Sync, WithoutATokenSendsNothing) {
  Tenant t;
  auto c = t.client();
  EXPECT_THROW(c->sync(), VLError);
  EXPECT_TRUE(t.requests().empty());
}

// A sign-out that comes while a sync is on its way wins: no account is kept for a token that
// is no longer held.
TEST(Sync, ASignOutDuringTheSyncWins) {
  Tenant t;
  t.add_account("o@example.test", "pw");
  t.fault({{"path", "/api/user/sync"}, {"action", "delay"}, {"delayMs", 600}});
  auto c = t.client();
  c->set_token(t.session_token("o@example.test"));
  auto sync = std::async(std::launch::async, [&] { return c->sync(); });
  vl_test::wait_until([&] { return !t.requests_to("/api/user/sync").empty(); }, "the sync to reach the stand-in",
                      std::chrono::milliseconds(10));
  c->sign_out();
  EXPECT_EQ(sync.get().email, "o@example.test");
  EXPECT_FALSE(c->token());
  EXPECT_FALSE(c->account());
}

}  // namespace
}  // namespace vl_client::testing
