// Accounts seen from the panel: signing in through /call, the session remembered across a
// restart of the engine, what the start-up sync does with a stored token, sign-in refusals with
// their status and hint, the balance refresh and signing out.

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "text/path_utf8.h"

namespace vl_e2e {
namespace {

constexpr const char* kEmail = "ann@example.com";
constexpr const char* kLocked = R"({"result": {"ok": false, "locked": true, "message": "Sign in first."}})";

// The session token the engine sent with its last account sync.
std::string last_synced_token(StandinService& service) {
  Json syncs = service.requests_to("GET", "/api/user/sync");
  if (syncs.empty()) return "";
  return syncs.back()["headers"].value("x-auth-token", "");
}

TEST(Accounts, SignInIsRememberedAcrossARestartAndForgottenWhenNotWanted) {
  E2E world;
  Engine& engine = world.start_engine();
  Json first = engine.result("bootstrap");
  EXPECT_TRUE(first["account"].is_null());
  EXPECT_EQ(first["email"], "");
  EXPECT_EQ(first["baseUrl"], world.service().base_url());

  world.service().add_account({{"email", kEmail}, {"password", "correct horse"}, {"credits", 42}});
  EXPECT_EQ(engine.call("login", Json::array({kEmail, "correct horse"})).body,
            R"({"result": {"ok": true, "account": {"email": "ann@example.com", "credits": 42}}})");
  Json stored = engine.state();
  ASSERT_TRUE(stored.is_object()) << engine.state_text();
  EXPECT_EQ(stored["email"], kEmail);
  const std::string protected_token = stored["token"].get<std::string>();
  EXPECT_FALSE(protected_token.empty());

  engine.restart();
  Json restored = engine.result("bootstrap");
  EXPECT_EQ(restored["account"], Json({{"email", kEmail}, {"credits", 42}}));
  EXPECT_EQ(restored["email"], kEmail);
  // The restore proved the session with one sync, and the token never lay in the clear.
  EXPECT_EQ(world.service().requests_to("GET", "/api/user/sync").size(), 1u);
  const std::string session_token = last_synced_token(world.service());
  ASSERT_FALSE(session_token.empty());
  EXPECT_EQ(engine.state_text().find(session_token), std::string::npos);
  EXPECT_EQ(engine.log_text().find(session_token), std::string::npos);
  EXPECT_EQ(engine.result("refresh_account")["ok"], true);

  // A sign-in without remember forgets the session remembered before; the email stays.
  EXPECT_EQ(engine.result("login", Json::array({kEmail, "correct horse", false}))["ok"], true);
  EXPECT_EQ(engine.state()["token"], "");
  engine.restart();
  Json forgotten = engine.result("bootstrap");
  EXPECT_TRUE(forgotten["account"].is_null());
  EXPECT_EQ(forgotten["email"], kEmail);
  EXPECT_EQ(engine.call("refresh_account").body, kLocked);
  EXPECT_EQ(engine.log_text().find("correct horse"), std::string::npos);
  EXPECT_EQ(engine.state_text().find("correct horse"), std::string::npos);
}

TEST(Accounts, TheStartUpSyncForgetsARejectedTokenAndKeepsOneItCouldNotCheck) {
  struct Case {
    const char* name;
    Json fault;
    bool token_kept;
  };
  const Case cases[] = {
      {"401", {{"status", 401}, {"body", {{"error", "Session expired."}}}}, false},
      {"503", {{"action", "html"}, {"status", 503}, {"title", "Service Unavailable"}}, true},
      {"dropped", {{"action", "drop"}}, true},
  };
  E2E world;
  Engine& engine = world.start_engine();
  world.sign_in(engine);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(engine.result("login", Json::array({kEmail, "pw", true}))["ok"], true);
    const std::string before = engine.state_text();

    Json fault = c.fault;
    fault["method"] = "GET";
    fault["path"] = "/api/user/sync";
    world.service().script(fault);
    engine.restart();
    Json record = engine.result("bootstrap");
    EXPECT_TRUE(record["account"].is_null());
    EXPECT_EQ(record["email"], kEmail);
    // Either way the engine is signed out now.
    EXPECT_EQ(engine.call("refresh_account").body, kLocked);
    if (c.token_kept) {
      EXPECT_EQ(engine.state_text(), before);
      // The next start tries the stored session again, and it still lives.
      engine.restart();
      EXPECT_EQ(engine.result("bootstrap")["account"]["email"], kEmail);
    } else {
      EXPECT_EQ(engine.state()["token"], "");
      EXPECT_EQ(engine.state()["email"], kEmail);
    }
  }
}

TEST(Accounts, AStoredTokenThatWillNotUnprotectRestoresNothingAndAsksNothing) {
  E2E world;
  world.service().add_account({{"email", kEmail}, {"password", "pw"}});
  std::vector<std::string> states = {R"({"token": "this is not a protected token", "email": "ann@example.com"})"};
#ifndef _WIN32
  // A session remembered in another home: another user's key, which this one cannot unwrap. (On
  // Windows the key belongs to the user, not to a folder, so both homes would share it.)
  {
    vl_test::TempFolder other_home;
    Engine other(other_home.path(), &world.service());
    world.sign_in(other);
    states.push_back(other.state_text());
    ASSERT_NE(states.back().find("\"token\": \""), std::string::npos);
  }
#endif
  Engine& engine = world.start_engine();
  for (const std::string& state : states) {
    SCOPED_TRACE(state);
    engine.stop();
    vl_test::write_file(engine.state_file(), state);
    world.service().clear_requests();
    engine.start();

    Json record = engine.result("bootstrap");
    EXPECT_TRUE(record["account"].is_null());
    EXPECT_EQ(record["email"], kEmail);
    EXPECT_TRUE(world.service().requests().empty());
    EXPECT_EQ(engine.call("refresh_account").body, kLocked);
    // The stored value stays until the next sign-in, which replaces it.
    EXPECT_EQ(engine.state_text(), state);
    EXPECT_EQ(engine.result("login", Json::array({kEmail, "pw", true}))["ok"], true);
    EXPECT_NE(engine.state()["token"], Json::parse(state)["token"]);
    engine.restart();
    EXPECT_EQ(engine.result("bootstrap")["account"]["email"], kEmail);
  }
}

TEST(Accounts, SignInRefusalsCarryTheStatusAndItsHintAndChangeNothing) {
  E2E world;
  Engine& engine = world.start_engine();
  world.sign_in(engine);
  const std::string state_before = engine.state_text();
  const std::string base = world.service().base_url();

  struct Case {
    const char* name;
    Json fault;          // for POST /api/auth/login; null: the service answers for itself
    Json args;
    std::string message; // exact; or, with `prefix`, its beginning
    bool prefix = false;
  };
  const Case cases[] = {
      {"wrong password", nullptr, Json::array({kEmail, "wrong"}),
       "Invalid email or password. (HTTP 401) The server rejected the credentials."},
      {"403", {{"status", 403}, {"body", {{"error", "This client is not allowed."}}}}, Json::array({kEmail, "pw"}),
       "This client is not allowed. (HTTP 403) The server refused this client."},
      {"429", {{"status", 429}, {"body", {{"error", {{"message", "Slow down."}}}}}}, Json::array({kEmail, "pw"}),
       "Slow down. (HTTP 429) Too many attempts - wait a minute."},
      {"404 page", {{"action", "html"}, {"status", 404}, {"title", "Not Found"}}, Json::array({kEmail, "pw"}),
       "Request failed (404). (HTTP 404)"},
      {"500", {{"status", 500}, {"body", {{"error", "Server on fire."}}}}, Json::array({kEmail, "pw"}),
       "Server on fire. (HTTP 500)"},
      {"no token", {{"status", 200}, {"body", {{"user", {{"email", kEmail}}}}}}, Json::array({kEmail, "pw"}),
       "The server did not return a session token."},
      // Twice, in case the HTTP client tries a dropped kept-alive connection again.
      {"dropped", {{"action", "drop"}, {"times", 2}}, Json::array({kEmail, "pw"}), "Could not reach " + base + ": ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) {
      Json fault = c.fault;
      fault["method"] = "POST";
      fault["path"] = "/api/auth/login";
      world.service().script(fault);
    }
    Json answer = engine.result("login", c.args);
    EXPECT_EQ(answer["ok"], false);
    ASSERT_TRUE(answer["message"].is_string()) << answer.dump();
    const std::string message = answer["message"].get<std::string>();
    if (c.prefix) {
      EXPECT_EQ(message.rfind(c.message, 0), 0u) << message;
      EXPECT_EQ(message.find("(HTTP"), std::string::npos) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(message.find("wrong"), std::string::npos) << "the password reached the message";
    // The session held before, and the stored one, are untouched.
    EXPECT_EQ(engine.state_text(), state_before);
    EXPECT_EQ(engine.result("refresh_account")["ok"], true);
  }
  EXPECT_EQ(engine.log_text().find("wrong"), std::string::npos);
}

TEST(Accounts, CredentialsAreCheckedBeforeSendingAndThePasswordGoesAsTyped) {
  E2E world;
  Engine& engine = world.start_engine();
  world.service().add_account({{"email", kEmail}, {"password", " pass word "}});
  for (const Json& args : {Json::array(), Json::array({"   ", "pw"}), Json::array({kEmail, ""}),
                           Json::array({nullptr, nullptr, true})}) {
    EXPECT_EQ(engine.call("login", args).body,
              R"({"result": {"ok": false, "message": "Enter your email and password."}})")
        << args.dump();
  }
  EXPECT_TRUE(world.service().requests().empty());
  EXPECT_TRUE(engine.state().is_null()) << "a refused sign-in wrote the state file";

  EXPECT_EQ(engine.result("login", Json::array({"  ann@example.com\t", " pass word "}))["ok"], true);
  Json sent = world.service().requests_to("POST", "/api/auth/login").back()["json"];
  EXPECT_EQ(sent, Json({{"email", kEmail}, {"password", " pass word "}}));
}

TEST(Accounts, BalanceRefreshSignsOutOnlyWhenTheServiceRejectsTheToken) {
  E2E world;
  Engine& engine = world.start_engine();
  world.sign_in(engine, kEmail, "pw", true, 7);
  EXPECT_EQ(engine.call("refresh_account").body,
            R"({"result": {"ok": true, "account": {"email": "ann@example.com", "credits": 7}}})");

  world.service().script({{"method", "GET"}, {"path", "/api/user/sync"}, {"status", 503},
                          {"body", {{"error", "Down for maintenance."}}}});
  EXPECT_EQ(engine.call("refresh_account").body,
            R"({"result": {"ok": false, "message": "Down for maintenance."}})");
  EXPECT_EQ(engine.result("refresh_account")["ok"], true) << "a passing failure kept the session";

  const Json email = engine.state()["email"];
  world.service().script({{"method", "GET"}, {"path", "/api/user/sync"}, {"status", 401},
                          {"body", {{"error", "Session expired."}}}});
  EXPECT_EQ(engine.call("refresh_account").body, R"({"result": {"ok": false, "expired": true}})");
  EXPECT_EQ(engine.state()["token"], "");
  EXPECT_EQ(engine.state()["email"], email);
  EXPECT_EQ(engine.call("refresh_account").body, kLocked);
}

// A sync or a poll sent on to another server (here the stand-in under the name localhost), which
// gets no token and answers 401, ends nothing: only the service's own origin can end the
// session. The balance refresh reports the failure, the start-up sync restores nothing for this
// launch but keeps the stored token for the next, and a font job fails on its own.
TEST(Accounts, A401FromAnotherOriginKeepsTheSession) {
  E2E world;
  Engine& engine = world.start_engine();
  world.sign_in(engine, kEmail, "pw", true, 7);
  const std::string remembered = engine.state_text();
  ASSERT_NE(engine.state()["token"], "");
  std::string elsewhere = world.service().base_url();
  elsewhere.replace(elsewhere.find("127.0.0.1"), 9, "localhost");
  auto redirect = [&](const std::string& path, int status, const std::string& to) {
    world.service().script({{"method", "GET"}, {"path", path}, {"action", "redirect"}, {"status", status},
                            {"location", elsewhere + to}});
  };

  for (int status : {302, 308}) {
    SCOPED_TRACE(status);
    redirect("/api/user/sync", status, "/api/user/sync");
    EXPECT_EQ(engine.call("refresh_account").body, R"({"result": {"ok": false, "message": "Session expired."}})");
    EXPECT_EQ(engine.state_text(), remembered);
    Json syncs = world.service().requests_to("GET", "/api/user/sync");
    ASSERT_GE(syncs.size(), 2u);
    EXPECT_EQ(syncs[syncs.size() - 2]["fault"], "redirect");
    EXPECT_FALSE(syncs.back()["headers"].contains("x-auth-token"));
    EXPECT_EQ(engine.result("refresh_account")["account"]["credits"], 7);
  }

  redirect("/api/user/sync", 302, "/api/user/sync");
  engine.restart();
  EXPECT_TRUE(engine.result("bootstrap")["account"].is_null());
  EXPECT_EQ(engine.state_text(), remembered);
  engine.restart();
  EXPECT_EQ(engine.result("bootstrap")["account"]["email"], kEmail);

  const fs::path picture = world.home() / "lettering.png";
  vl_test::write_file(picture, "\x89PNG\r\n\x1a\n lettering");
  world.service().plan_fonts({{"polls", 1}});
  redirect("/api/mixfont-generate/*", 302, "/api/mixfont-generate/elsewhere");
  EXPECT_EQ(engine.call("font_generate", Json::array({{{"path", vl_text::utf8_of(picture)}}})).body,
            R"({"result": {"ok": true}})");
  Finished f = engine.wait_done();
  EXPECT_EQ(f.done, Json({{"ok", false}, {"error", "Session expired. Please sign in again."}}));
  EXPECT_EQ(engine.result("refresh_account")["ok"], true);
  EXPECT_EQ(engine.state_text(), remembered);
}

TEST(Accounts, SignOutForgetsTheSessionHereAndInTheStateFile) {
  E2E world;
  Engine& engine = world.start_engine();
  world.sign_in(engine);
  engine.result("save_prefs", Json::array({Json{{"tab", "offline"}}}));
  world.service().clear_requests();

  EXPECT_EQ(engine.call("logout").body, R"({"result": {"ok": true}})");
  EXPECT_TRUE(world.service().requests().empty()) << "sign-out sent a request";
  EXPECT_EQ(engine.state_text(), R"({"token": "", "email": "ann@example.com", "prefs": {"tab": "offline"}})");
  EXPECT_EQ(engine.call("open_path", Json::array({""})).body, kLocked);
  // Signing out again is harmless.
  EXPECT_EQ(engine.call("logout").body, R"({"result": {"ok": true}})");
  engine.restart();
  Json record = engine.result("bootstrap");
  EXPECT_TRUE(record["account"].is_null());
  EXPECT_EQ(record["prefs"], Json({{"tab", "offline"}}));
}

}  // namespace
}  // namespace vl_e2e
