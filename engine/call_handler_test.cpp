#include "engine/call_handler.h"

#include <gtest/gtest.h>

#include "engine/api.h"
#include "engine/errors.h"
#include "engine/wire.h"
#include "service/error.h"
#include "tests/support/temp_folder.h"

namespace vl_cep_engine {
namespace {

using namespace std::chrono_literals;

// A table of stand-in operations with the real names and parameter lists, so that the protocol
// can be shown on each kind of answer without the operations behind them.
MethodTable stand_in_methods() {
  MethodTable t;
  t.add({"poll", Access::open, {}, [](Api& api, Args&) { return api.poll(); }});
  t.add({"run", Access::signed_in, {required("kind"), with_default("params", nullptr)},
         [](Api&, Args& a) { return Value({{"kind", a[0]}, {"params", a[1]}}); }});
  t.add({"login", Access::open,
         {with_default("email", ""), with_default("password", ""), with_default("remember", true)},
         [](Api&, Args& a) -> Value {
           if (!is_set(a[0])) throw RequestRefused("Enter your email and password.");
           return Value({{"ok", true}});
         }});
  t.add({"refresh_account", Access::signed_in, {},
         [](Api&, Args&) -> Value { throw vl_client::VLError("The service is down."); }});
  t.add({"bootstrap", Access::open, {with_default("params", nullptr)}, [](Api&, Args& a) -> Value {
           // An operation that expects an object and is given something else fails unexpectedly.
           return a[0].at("whole");
         }});
  return t;
}

class CallHandlerTest : public ::testing::Test {
 protected:
  CallHandlerTest()
      : api_(files()), idle_([this] { return now_; }), handler_(api_, methods_, "s3cret", idle_) {}

  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }

  Answer post(const std::string& body, std::optional<std::string> token = "s3cret",
              std::string target = "/call") {
    PostRequest r;
    r.target = std::move(target);
    r.token = std::move(token);
    r.read_body = [body] { return body; };
    return handler_.handle(r);
  }
  std::string wire(const Answer& a) { return std::to_string(a.status) + " " + to_wire(a.payload); }
  std::string log_text() { return vl_test::read_file(api_.files().log_file); }

  vl_test::TempFolder dir_;
  Api api_;
  IdleClock::Clock::time_point now_{};
  IdleClock idle_;
  MethodTable methods_ = stand_in_methods();
  CallHandler handler_;
};

TEST_F(CallHandlerTest, TokenThenPathThenBody) {
  struct Case {
    std::optional<std::string> token;
    std::string target;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {std::nullopt, "/call", "{}", R"(403 {"error": "bad token"})"},
      {"S3CRET", "/call", "{}", R"(403 {"error": "bad token"})"},
      {"s3cret ", "/call", "{}", R"(403 {"error": "bad token"})"},
      {"", "/call", "{}", R"(403 {"error": "bad token"})"},
      // The token is compared before the path.
      {"wrong", "/elsewhere", "{}", R"(403 {"error": "bad token"})"},
      {"s3cret", "/call/", "{}", R"(404 {"error": "not found"})"},
      {"s3cret", "/call?x=1", "{}", R"(404 {"error": "not found"})"},
      {"s3cret", "/CALL", "{}", R"(404 {"error": "not found"})"},
      // No body counts as the empty object, which names no method.
      {"s3cret", "/call", "", R"(404 {"error": "no such method: "})"},
      {"s3cret", "/call", R"({"method": null, "args": [1]})", R"(404 {"error": "no such method: "})"},
      {"s3cret", "/call", R"({"method": "_submit"})", R"(404 {"error": "no such method: _submit"})"},
      {"s3cret", "/call", R"({"method": "Poll"})", R"(404 {"error": "no such method: Poll"})"},
      {"s3cret", "/call", R"({"method": 5})", R"(404 {"error": "no such method: 5"})"},
      // A public name whose operation is not built yet is not there either.
      {"s3cret", "/call", R"({"method": "open_path"})", R"(404 {"error": "no such method: open_path"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire(post(c.body, c.token, c.target)), c.answer) << c.body;
}

TEST_F(CallHandlerTest, UnreadableBodiesAreBadRequests) {
  const std::string bodies[] = {"[]", "null", "3", "\"poll\"", "{\"method\": ", "{\"method\": \"p\xffoll\"}",
                                std::string(600, '[') + std::string(600, ']')};
  for (const std::string& body : bodies) {
    Answer a = post(body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(a.payload["error"].get<std::string>().rfind("bad request: ", 0), 0u) << wire(a);
  }
  PostRequest r;
  r.target = "/call";
  r.token = "s3cret";
  r.read_body = []() -> std::string { throw BodyError("the body ended after 3 of 10 bytes"); };
  EXPECT_EQ(wire(handler_.handle(r)), R"(400 {"error": "bad request: the body ended after 3 of 10 bytes"})");
  PostRequest head;
  head.head_problem = "the Content-Length header is not a whole number";
  EXPECT_EQ(wire(handler_.handle(head)),
            R"(400 {"error": "bad request: the Content-Length header is not a whole number"})");
  EXPECT_EQ(log_text(), "");
}

// A body of a few megabytes that would cost far more as a value is refused before it is built,
// whatever its method; at the bound it still reaches the operation. The panel's strict rules
// stay: a lone surrogate escape is a bad request.
TEST_F(CallHandlerTest, ABodyOfMoreValuesThanTheBoundIsABadRequest) {
  auto body_with_args = [](std::size_t empty_objects) {
    std::string body = R"({"method": "poll", "args": [)";
    body.reserve(body.size() + 3 * empty_objects + 2);
    for (std::size_t i = 0; i < empty_objects; ++i) body += i == 0 ? "{}" : ",{}";
    return body + "]}";
  };
  // The body, its method and its list are three values.
  EXPECT_EQ(wire(post(body_with_args(MAX_JSON_VALUES - 2))),
            R"(400 {"error": "bad request: the body is made of more than 1000000 values"})");
  const Answer at_bound = post(body_with_args(MAX_JSON_VALUES - 3));
  EXPECT_EQ(at_bound.status, 200);
  EXPECT_EQ(at_bound.payload["result"]["ok"], false);  // poll takes no arguments
  EXPECT_EQ(wire(post(R"({"method": "poll\ud83d"})")),
            R"x(400 {"error": "bad request: the body is not JSON (a lone surrogate in a \\u escape at byte 22)"})x");
  EXPECT_EQ(log_text(), "");
}

TEST_F(CallHandlerTest, SignInArgumentsAndRefusalsAreOrdinaryAnswers) {
  // Without a session: a closed method is refused as locked, an open one runs.
  EXPECT_EQ(wire(post(R"({"method": "run"})")),
            R"(200 {"result": {"ok": false, "locked": true, "message": "Sign in first."}})");
  EXPECT_EQ(wire(post(R"({"method": "poll", "args": []})")),
            R"(200 {"result": {"lines": [], "busy": "", "done": null, "quote": null}})");
  EXPECT_EQ(wire(post(R"({"method": "poll", "args": [1]})")),
            R"(200 {"result": {"ok": false, "message": "poll takes no arguments, but 1 was given."}})");
  EXPECT_EQ(wire(post(R"({"method": "login"})")),
            R"(200 {"result": {"ok": false, "message": "Enter your email and password."}})");
  EXPECT_EQ(wire(post(R"({"method": "login", "args": "ab"})")),
            R"(200 {"result": {"ok": false, "message": "The arguments of login must be a list of positional values."}})");

  api_.client().set_token(std::string("session"));
  EXPECT_EQ(wire(post(R"({"method": "run", "args": false})")),
            R"(200 {"result": {"ok": false, "message": "run needs the argument \"kind\"."}})");
  EXPECT_EQ(wire(post(R"({"method": "run", "args": ["clean"], "extra": 1})")),
            R"(200 {"result": {"kind": "clean", "params": null}})");
  EXPECT_EQ(log_text(), "");
}

TEST_F(CallHandlerTest, UnexpectedFailuresAnswer500AndAreLogged) {
  api_.client().set_token(std::string("session"));
  EXPECT_EQ(wire(post(R"({"method": "refresh_account"})")), R"(500 {"error": "VLError: The service is down."})");
  EXPECT_NE(log_text().find("  refresh_account failed:\r\nVLError: The service is down.\r\n"), std::string::npos)
      << log_text();

  Answer a = post(R"({"method": "bootstrap", "args": ["a text"]})");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.payload["error"].get<std::string>().rfind("type_error: ", 0), 0u) << wire(a);
  EXPECT_NE(log_text().find("  bootstrap failed:\r\ntype_error: "), std::string::npos);
}

TEST_F(CallHandlerTest, EveryPostResetsTheIdleClockFirst) {
  now_ += 30s;
  EXPECT_EQ(idle_.quiet_for(), 30s);
  post("{}", "wrong", "/nowhere");
  EXPECT_EQ(idle_.quiet_for(), 0s);
  now_ += 5s;
  PostRequest malformed;
  malformed.head_problem = "malformed";
  handler_.handle(malformed);
  EXPECT_EQ(idle_.quiet_for(), 0s);
}

TEST_F(CallHandlerTest, TheRefusalBeforeTheBodyIsTheHandlersOwnAndReadsNothing) {
  struct Case {
    std::optional<std::string> token;
    std::string target;
    std::string head_problem;
    std::string answer;  // empty: the request may go on to its body
  };
  const Case cases[] = {
      {"s3cret", "/call", "the request head is malformed", R"(400 {"error": "bad request: the request head is malformed"})"},
      {std::nullopt, "/call", "", R"(403 {"error": "bad token"})"},
      {"wrong", "/elsewhere", "", R"(403 {"error": "bad token"})"},
      {"s3cret", "/call/", "", R"(404 {"error": "not found"})"},
      {"s3cret", "/call", "", ""},
  };
  for (const Case& c : cases) {
    now_ += 30s;
    PostRequest r;
    r.target = c.target;
    r.token = c.token;
    r.head_problem = c.head_problem;
    bool read = false;
    r.read_body = [&read] {
      read = true;
      return std::string("{}");
    };
    std::optional<Answer> refused = handler_.refusal_before_body(r);
    EXPECT_EQ(refused ? wire(*refused) : std::string(), c.answer) << c.target;
    EXPECT_FALSE(read);
    // Refused or not, the request reset the idle clock.
    EXPECT_EQ(idle_.quiet_for(), 0s);
  }
}

TEST(SameSecret, ComparesWholeTexts) {
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_TRUE(same_secret("", ""));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
  EXPECT_FALSE(same_secret("abc", ""));
  EXPECT_FALSE(same_secret(std::string("a\0b", 3), "a"));
}

}  // namespace
}  // namespace vl_cep_engine
