// The client's one exchange over the fake backend: what it sends, how it reads answers and error
// answers, the text of each kind of failure, which requests the session may send twice,
// redirects that are not followed, and the lock around each exchange.

#include "service/fake_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace vl_client::testing {
namespace {

// Every error answer becomes the service's message or the "Request failed" text, with the
// status and the refund as the answer gives them.
TEST(Exchange, ErrorAnswersBecomeTheServicesSentence) {
  struct Case {
    int status;
    std::string body;
    Expected want;
  };
  const std::string html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const Case cases[] = {
      {402, R"({"error": "Not enough credits."})", {"Not enough credits.", 402}},
      {500, R"({"error": {"message": "The model failed.", "refunded": true, "creditsRefunded": 4}})",
       {"The model failed.", 500, true, 4}},
      {500, R"({"error": {"message": "Partly.", "refunded": 1, "creditsRefunded": 2.9}})", {"Partly.", 500, true, 2}},
      {503, R"({"error": {"message": "Later.", "creditsRefunded": "3"}})", {"Later.", 503, false, 3}},
      {500, R"({"error": "Plain.", "refunded": true, "creditsRefunded": 9})", {"Plain.", 500}},
      {400, R"({"message": "top level only"})", {"Request failed (400).", 400}},
      {400, R"({"error": {}})", {"Request failed (400).", 400}},
      {400, R"({"error": {"message": ""}})", {"Request failed (400).", 400}},
      {400, R"({"error": null})", {"Request failed (400).", 400}},
      {409, R"({"error": 42})", {"42", 409}},
      {422, R"({"error": {"message": 7}})", {"7", 422}},
      {502, html, {"Request failed (502).", 502}},
      {404, html, {"Request failed (404).", 404}},
      {500, "[1, 2]", {"Request failed (500).", 500}},
      {599, "", {"Request failed (599).", 599}},
      {401, R"({"error": "cut)", {"Request failed (401).", 401}},
      {500, R"({"error": )" + std::string(vl_json::MAX_JSON_DEPTH, '[') + std::string(vl_json::MAX_JSON_DEPTH, ']') + "}",
       {"Request failed (500).", 500}},
  };
  FakeService s;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.body.substr(0, 80));
    s.http.reply("GET", "/case", FakeReply::answer(k.status, k.body));
    expect_error(error_of([&] { s.client->_get("/case"); }), k.want);
  }
}

// An answer outside 400-599 is the object it holds, or an empty object when it holds none.
TEST(Exchange, SuccessAnswersThatAreNoObjectGiveAnEmptyObject) {
  struct Case {
    int status;
    std::string body;
    Value want;
  };
  const Case cases[] = {
      {200, R"({"a": 1})", {{"a", 1}}},
      {200, "[1]", Value::object()},
      {200, "", Value::object()},
      {204, "", Value::object()},
      {200, "<html>ok</html>", Value::object()},
      {200, R"({"jobId": "x")", Value::object()},
      {200, R"("just text")", Value::object()},
      {200, "12", Value::object()},
      {200, std::string(200000, '['), Value::object()},
      {302, R"({"a": 1})", {{"a", 1}}},  // a redirect without a Location is an answer
      {399, R"({"b": 2})", {{"b", 2}}},
      {600, R"({"c": 3})", {{"c", 3}}},
  };
  FakeService s;
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.status) + " " + k.body.substr(0, 80));
    s.http.reply("GET", "/ok", FakeReply::answer(k.status, k.body));
    EXPECT_EQ(s.client->_get("/ok"), k.want);
  }
}

// Each kind of failure of the HTTP client gives its text and flags, status 0, and keeps the
// failure as its cause.
TEST(Exchange, EachKindOfFailureGivesItsText) {
  struct Case {
    FakeReply reply;
    Expected want;
  };
  const std::string reach = "Could not reach " + kService + ": ";
  const Case cases[] = {
      {FakeReply::connect_timeout(), {kService + " did not respond in time.", 0, false, 0, true}},
      {FakeReply::read_timeout(), {kService + " did not respond in time.", 0, false, 0, false}},
      {FakeReply::fail(FailureKind::connection, "Connection refused."), {reach + "Connection refused.", 0, false, 0, true}},
      {FakeReply::cut_short(), {reach + "The connection closed before the whole answer arrived.", 0, false, 0, true}},
      {FakeReply::fail(FailureKind::other, "The answer was malformed."), {reach + "The answer was malformed.", 0, false, 0, false}},
  };
  FakeService s;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want.text);
    s.http.reply("GET", "/x", k.reply);
    VLError e = error_of([&] { s.client->_get("/x"); });
    expect_error(e, k.want);
    ASSERT_TRUE(e.cause());
    try {
      std::rethrow_exception(e.cause());
    } catch (const vl_platform::http::HttpFailure& f) {
      EXPECT_EQ(f.kind(), k.reply.failure);
    } catch (...) {
      ADD_FAILURE() << "the cause is no HttpFailure";
    }
  }
}

// A POST carries its JSON text and the header map in order, the session token marked as one
// for the service's own origin; the path goes after the base URL without its slashes.
TEST(Exchange, SendsTheHeadersInOrderAndTheBodyAsJson) {
  FakeService s(kService + "//");
  s.signed_in("tok-9");
  s.http.reply("POST", "/api/thing", json_answer(200, Value::object()));
  s.http.reply("GET", "/api/user/sync", json_answer(200, Value::object()));
  s.client->_post("/api/thing", {{"b", 1}, {"a", "é"}}, {.auth = true, .timeout = 12.5});
  s.client->_get("/api/user/sync", {.auth = false});
  auto sent = s.http.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, kService + "/api/thing");
  EXPECT_EQ(sent[0].body, std::optional<std::string>(R"({"b":1,"a":"\u00e9"})"));
  EXPECT_EQ(sent[0].timeout, std::chrono::milliseconds(12500));
  struct Want {
    std::string name, value;
    bool same_origin_only;
  };
  const Want want[] = {{"Content-Type", "application/json", false},
                       {"Origin", PLUGIN_ORIGIN, false},
                       {"Referer", PLUGIN_ORIGIN + "/", false},
                       {"User-Agent", "Vellora-Illustrator-Plugin/1.0", false},
                       {"x-auth-token", "tok-9", true}};
  ASSERT_EQ(sent[0].headers.size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    EXPECT_EQ(sent[0].headers[i].name, want[i].name);
    EXPECT_EQ(sent[0].headers[i].value, want[i].value);
    EXPECT_EQ(sent[0].headers[i].same_origin_only, want[i].same_origin_only) << want[i].name;
  }
  EXPECT_EQ(sent[1].method, "GET");
  EXPECT_FALSE(sent[1].body);
  EXPECT_EQ(sent[1].headers.size(), 4u);
  EXPECT_FALSE(sent[1].header("x-auth-token"));
  EXPECT_EQ(sent[1].timeout, std::chrono::milliseconds(60000));
}

// Only what the service may receive twice is marked repeatable: every GET, the sign-in and the
// acknowledgement of a recoverable run. Everything else that starts or charges work is not.
TEST(Exchange, OnlySignInsAcknowledgementsAndGetsMayBeSentTwice) {
  struct Case {
    std::string method, path;
    bool repeatable;
  };
  const Case cases[] = {
      {"GET", "/api/user/sync", true},
      {"GET", "/api/generate-job/j1", true},
      {"POST", "/api/auth/login", true},
      {"POST", "/api/recoverable/rec-1/ack", true},
      {"POST", "/api/generate-job", false},
      {"POST", "/api/mixfont-generate", false},
      {"POST", "/api/recoverable//ack", false},
      {"POST", "/api/recoverable/a/b/ack", false},
      {"POST", "/api/recoverable/rec-1/ack/more", false},
      {"POST", "/api/auth/login/other", false},
  };
  FakeService s;
  s.signed_in();
  for (const Case& k : cases) {
    s.http.reply(k.method, k.path, json_answer(200, Value::object()));
    if (k.method == "GET") {
      s.client->_get(k.path);
    } else {
      s.client->_post(k.path, Value::object());
    }
    auto sent = s.http.requests_to(k.method, k.path);
    ASSERT_EQ(sent.size(), 1u) << k.path;
    EXPECT_EQ(sent[0].repeatable, k.repeatable) << k.method << " " << k.path;
  }
}

TEST(Exchange, ABodyThatCannotBeWrittenAsJsonIsNotSent) {
  FakeService s;
  VLError e = error_of([&] { s.client->_post("/api/auth/login", {{"email", std::string("bad \xff byte")}}); });
  EXPECT_EQ(std::string(e.what()).rfind("Could not reach " + kService + ": ", 0), 0u) << e.what();
  EXPECT_FALSE(e.connection());
  EXPECT_EQ(e.status(), 0);
  EXPECT_TRUE(s.http.requests().empty());
}

// The session's redirect rules run above the fake: a sign-in sent on to a plain http address
// or to another server is not followed there, and no token from elsewhere becomes the session;
// one sent on within the service is followed with its body.
TEST(Exchange, ASignInGoesNowhereButToTheService) {
  struct Case {
    std::string location;
    std::string text;  // empty: followed
  };
  const Case cases[] = {
      {"http://svc.test/api/auth/login",
       "Could not reach " + kService + ": The server sent the request on to http://svc.test:80, which is not "
                                       "encrypted, so it was not followed."},
      {"https://other.test/api/auth/login",
       "Could not reach " + kService + ": The server sent the request on to https://other.test:443, another "
                                       "server, so its content was not sent there."},
      {"https://svc.test:8443/api/auth/login",
       "Could not reach " + kService + ": The server sent the request on to https://svc.test:8443, another "
                                       "server, so its content was not sent there."},
      {"/api/v2/login", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.location);
    FakeService s;
    s.http.reply("POST", "/api/auth/login", FakeReply::redirect(307, k.location));
    s.http.always("*", "*", json_answer(200, {{"token", "tok-elsewhere"}}));
    if (!k.text.empty()) {
      expect_error(error_of([&] { s.client->login("r@example.test", "pw-9"); }), {k.text});
      EXPECT_FALSE(s.client->token());
      EXPECT_EQ(s.http.requests().size(), 1u);
      continue;
    }
    s.client->login("r@example.test", "pw-9");
    EXPECT_EQ(s.client->token(), "tok-elsewhere");
    auto sent = s.http.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method, "POST");
    EXPECT_EQ(sent[1].url, kService + "/api/v2/login");
    EXPECT_EQ(sent[1].body, sent[0].body);
  }
}

// Token and account are read and written while an exchange is held open.
TEST(ExchangeLock, TokenAndAccountNeverWaitForAnExchange) {
  FakeService s;
  auto gate = std::make_shared<FakeGate>();
  s.http.reply("GET", "/slow", json_answer(200, Value::object()).after(gate));
  auto slow = std::async(std::launch::async, [&] { s.client->_get("/slow"); });
  ASSERT_TRUE(s.http.wait_for_requests(1));
  s.client->set_token("other");
  EXPECT_EQ(s.client->token(), "other");
  s.client->set_account(Account{"x@y.z", "X", 3, false, Value::object()});
  EXPECT_EQ(s.client->account()->credits, 3);
  s.client->sign_out();
  EXPECT_FALSE(s.client->token());
  // Had any of these waited for the exchange, the gate's deadline would have ended it.
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate->open();
  slow.get();
}

// The second of two calls at once goes out only after the first one's answer has come.
TEST(ExchangeLock, ExchangesGoOneAtATime) {
  FakeService s;
  auto gate = std::make_shared<FakeGate>();
  s.http.reply("GET", "/first", json_answer(200, Value::object()).after(gate));
  s.http.reply("GET", "/second", json_answer(200, Value::object()));
  auto first = std::async(std::launch::async, [&] { s.client->_get("/first"); });
  ASSERT_TRUE(s.http.wait_for_requests(1));
  auto second = std::async(std::launch::async, [&] { s.client->_get("/second"); });
  EXPECT_FALSE(s.http.wait_for_requests(2, std::chrono::milliseconds(300)));
  gate->open();
  first.get();
  second.get();
  auto sent = s.http.requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].path(), "/second");
}

}  // namespace
}  // namespace vl_client::testing
