// The client's exchange and its error mapping, against the stand-in service.

#include "service/client.h"
#include "service/integration/standin.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace vl_client::testing {
namespace {

struct Expected {
  std::string text;
  int status = 0;
  bool refunded = false;
  long long credits_refunded = 0;
  bool connection = false;
};

void expect_error(const std::function<void()>& call, const Expected& want, const std::string& label) {
  try {
    call();
    ADD_FAILURE() << label << ": no error";
  } catch (const VLError& e) {
    EXPECT_EQ(e.what(), want.text) << label;
    EXPECT_EQ(e.status(), want.status) << label;
    EXPECT_EQ(e.refunded(), want.refunded) << label;
    EXPECT_EQ(e.credits_refunded(), want.credits_refunded) << label;
    EXPECT_EQ(e.connection(), want.connection) << label;
  }
}

// Every error answer of the service becomes the service's message or the "Request failed"
// text, with the status and the refund as the answer gives them.
TEST(ClientRequest, MapsErrorAnswers) {
  Tenant t;
  auto c = t.client();
  struct Case {
    Value answer;
    Expected want;
  };
  const Value html = "<html><body><h1>502 Bad Gateway</h1></body></html>";
  const Case cases[] = {
      {{{"status", 402}, {"body", {{"error", "Not enough credits."}}}}, {"Not enough credits.", 402}},
      {{{"status", 500}, {"body", {{"error", {{"message", "The model failed."}, {"refunded", true}, {"creditsRefunded", 4}}}}}},
       {"The model failed.", 500, true, 4}},
      {{{"status", 500}, {"body", {{"error", {{"message", "Partly."}, {"refunded", 1}, {"creditsRefunded", 2.9}}}}}},
       {"Partly.", 500, true, 2}},
      {{{"status", 503}, {"body", {{"error", {{"message", "Later."}, {"creditsRefunded", "3"}}}}}}, {"Later.", 503, false, 3}},
      {{{"status", 400}, {"body", {{"message", "top level only"}}}}, {"Request failed (400).", 400}},
      {{{"status", 400}, {"body", {{"error", Value::object()}}}}, {"Request failed (400).", 400}},
      {{{"status", 400}, {"body", {{"error", {{"message", ""}}}}}}, {"Request failed (400).", 400}},
      {{{"status", 409}, {"body", {{"error", 42}}}}, {"42", 409}},
      {{{"status", 422}, {"body", {{"error", {{"message", 7}}}}}}, {"7", 422}},
      {{{"status", 502}, {"body", html}}, {"Request failed (502).", 502}},
      {{{"status", 404}, {"body", html}}, {"Request failed (404).", 404}},
      {{{"status", 500}, {"body", Value::array({1, 2})}}, {"Request failed (500).", 500}},
      {{{"status", 599}, {"body", ""}}, {"Request failed (599).", 599}},
      {{{"status", 401}, {"body", "{\"error\": \"cut"}, {"contentType", "application/json"}}, {"Request failed (401).", 401}},
  };
  int i = 0;
  for (const Case& k : cases) {
    std::string path = "/case/" + std::to_string(i++);
    Value f = k.answer;
    f["path"] = path;
    t.fault(f);
    expect_error([&] { c->_get(path); }, k.want, k.answer.dump());
  }
}

TEST(ClientRequest, SuccessAnswersThatAreNoObjectGiveAnEmptyObject) {
  Tenant t;
  auto c = t.client();
  const Value answers[] = {
      {{"status", 200}, {"body", Value::array({1})}},
      {{"status", 200}, {"body", ""}},
      {{"status", 204}},
      {{"status", 200}, {"body", "<html>ok</html>"}},
      {{"status", 200}, {"body", "{\"jobId\": \"x\""}, {"contentType", "application/json"}},
      {{"status", 200}, {"body", "\"just text\""}, {"contentType", "application/json"}},
      {{"status", 200}, {"body", "12"}, {"contentType", "application/json"}},
      {{"status", 200}, {"body", std::string(200000, '[')}, {"contentType", "application/json"}},
      {{"status", 302}, {"body", {{"a", 1}}}},  // a redirect without a Location is an answer
  };
  int i = 0;
  for (Value a : answers) {
    std::string path = "/ok/" + std::to_string(i++);
    a["path"] = path;
    t.fault(a);
    Value got = c->_get(path);
    EXPECT_TRUE((got.is_object() && got.empty()) || got == Value({{"a", 1}})) << a.dump().substr(0, 200);
  }
}

TEST(ClientRequest, AppendsPathsToTheBaseUrlWithoutItsSlashes) {
  Tenant t;
  t.add_account("s@example.test", "pw");
  VelloraClient c(t.base_url() + "//", t.settings());
  c.set_token(t.session_token("s@example.test"));
  c._get("/api/user/sync");
  auto rec = t.requests();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["path"], "/api/user/sync");
  EXPECT_EQ(rec[0]["headers"]["origin"], PLUGIN_ORIGIN);
  EXPECT_EQ(rec[0]["headers"]["referer"], PLUGIN_ORIGIN + "/");
  EXPECT_EQ(rec[0]["headers"]["user-agent"], "Vellora-Illustrator-Plugin/1.0");
  EXPECT_EQ(rec[0]["headers"]["content-type"], "application/json");
}

TEST(ClientRequest, TransportFailuresGiveTheirTexts) {
  Tenant t;
  t.fault({{"path", "/slow"}, {"action", "delay"}, {"delayMs", 3000}, {"status", 200}, {"body", Value::object()}});
  // Twice: a GET whose kept-open connection closes before the answer is sent once more.
  t.fault({{"path", "/drop"}, {"action", "drop"}, {"times", 2}});
  t.fault({{"path", "/warm"}, {"status", 200}, {"body", Value::object()}});
  auto c = t.client();
  c->_get("/warm");  // the timed call reuses this connection: only its wait for the answer counts
  expect_error([&] { c->_get("/slow", {.timeout = 0.5}); }, {t.base_url() + " did not respond in time.", 0, false, 0, false},
               "read time-out");

  std::string silent = "https://127.0.0.1:" + std::to_string(silent_port());
  VelloraClient stalled(silent, t.settings());
  expect_error([&] { stalled._get("/x", {.timeout = 0.5}); }, {silent + " did not respond in time.", 0, false, 0, true},
               "connect time-out");

  for (const std::string& base : {std::string("https://127.0.0.1:9"), std::string("https://no-such-host.invalid")}) {
    VelloraClient nowhere(base, t.settings());
    try {
      nowhere._get("/x", {.timeout = 5});
      ADD_FAILURE() << base;
    } catch (const VLError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Could not reach " + base + ": ", 0), 0u) << e.what();
      EXPECT_TRUE(e.connection());
      EXPECT_EQ(e.status(), 0);
      ASSERT_TRUE(e.cause());
      EXPECT_THROW(std::rethrow_exception(e.cause()), vl_platform::http::HttpFailure);
    }
  }
  try {
    c->_get("/drop");
    ADD_FAILURE() << "drop";
  } catch (const VLError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not reach " + t.base_url() + ": ", 0), 0u) << e.what();
    EXPECT_TRUE(e.connection());
  }
}

TEST(ClientRequest, ABodyThatCannotBeWrittenAsJsonIsNotSent) {
  Tenant t;
  auto c = t.client();
  Value body = {{"email", std::string("bad \xff byte")}};
  try {
    c->_post("/api/auth/login", body);
    ADD_FAILURE();
  } catch (const VLError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not reach ", 0), 0u);
    EXPECT_FALSE(e.connection());
  }
  EXPECT_TRUE(t.requests().empty());
}

// A sign-in that the service redirects to a plain http address, or to another server, is not
// sent there: the password stays where it was meant to go, and no token from elsewhere becomes
// the session.
TEST(ClientRequest, ASignInIsNotRedirectedAway) {
  Tenant t;
  t.add_account("r@example.test", "pw-9");
  const std::string plain = "http://127.0.0.1:" +
                            std::to_string(t.control("POST", "plain-port", Value::object())["port"].get<int>());
  const std::string other = "https://localhost:" + std::to_string(StandIn::get().port);
  struct Case {
    std::string to;
    std::string text;
  };
  const Case cases[] = {
      {plain + "/t/" + t.name() + "/api/auth/login",
       "Could not reach " + t.base_url() + ": The server sent the request on to " + plain +
           ", which is not encrypted, so it was not followed."},
      {t.other_origin_base_url() + "/api/auth/login",
       "Could not reach " + t.base_url() + ": The server sent the request on to " + other +
           ", another server, so its content was not sent there."},
  };
  for (const Case& c : cases) {
    t.fault({{"path", "/api/auth/login"}, {"action", "redirect"}, {"status", 307}, {"location", c.to}});
    auto client = t.client();
    expect_error([&] { client->login("r@example.test", "pw-9"); }, {c.text}, c.to);
    EXPECT_FALSE(client->token()) << c.to;
  }
  auto logins = t.requests_to("/api/auth/login");
  ASSERT_EQ(logins.size(), 2u);
  for (const Value& r : logins) {
    EXPECT_EQ(r["scheme"], "https");
    EXPECT_EQ(r["headers"]["host"], "127.0.0.1:" + std::to_string(StandIn::get().port));
  }
}

// The second of two calls at once goes out only after the first answer was read in full.
TEST(ClientLock, ExchangesGoOneAtATime) {
  Tenant t;
  t.fault({{"path", "/first"}, {"action", "delay"}, {"delayMs", 700}, {"status", 200}, {"body", Value::object()}});
  t.fault({{"path", "/second"}, {"status", 200}, {"body", Value::object()}});
  auto c = t.client();
  auto first = std::async(std::launch::async, [&] { c->_get("/first"); });
  // Wait until the first request has reached the stand-in, then call from here.
  vl_test::wait_until([&] { return !t.requests_to("/first").empty(); }, "the first request to reach the stand-in",
                      std::chrono::milliseconds(10));
  c->_get("/second");
  first.get();
  auto rec = t.requests();
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0]["path"], "/first");
  EXPECT_GE(rec[1]["at"].get<long long>() - rec[0]["at"].get<long long>(), 650);
}

// Token and account are read and written while an exchange is in flight.
TEST(ClientLock, TokenAndAccountNeverWaitForAnExchange) {
  Tenant t;
  t.fault({{"path", "/slow"}, {"action", "delay"}, {"delayMs", 1500}, {"status", 200}, {"body", Value::object()}});
  auto c = t.client();
  auto slow = std::async(std::launch::async, [&] { c->_get("/slow"); });
  vl_test::wait_until([&] { return !t.requests_to("/slow").empty(); }, "the slow request to reach the stand-in",
                      std::chrono::milliseconds(10));
  auto started = std::chrono::steady_clock::now();
  c->set_token("other");
  EXPECT_EQ(c->token(), "other");
  c->set_account(Account{"x@y.z", "X", 3, false, Value::object()});
  EXPECT_EQ(c->account()->credits, 3);
  c->sign_out();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(500));
  EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  slow.get();
}

}  // namespace
}  // namespace vl_client::testing
