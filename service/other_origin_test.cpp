// Error answers that come from another origin than the service's, where a redirect led or a
// result's URL pointed: the client marks them, so that a 401 there, to which the session token
// was rightly not sent, is never taken for the service's rejection of the token.

#include "service/fake_service.h"

#include <gtest/gtest.h>

namespace vl_client::testing {
namespace {

const std::string kElsewhere = "https://elsewhere.test:8443";

// Each call of the client that can meet an error answer, with the path it asks for first.
struct Call {
  const char* name;
  std::string method;
  std::string path;
  std::function<void(FakeService&, const TempFolder&)> run;
};

std::vector<Call> calls() {
  return {
      {"sync", "GET", "/api/user/sync", [](FakeService& s, const TempFolder&) { s.client->sync(); }},
      {"generation poll", "GET", "/api/generate-job/j1",
       [](FakeService& s, const TempFolder&) { s.client->_await_job("j1", s.on_status(), 60); }},
      {"font poll", "GET", "/api/mixfont-generate/f1",
       [](FakeService& s, const TempFolder&) { s.client->_await_font_job("f1", s.on_status()); }},
      {"result download", "GET", "/files/r.png",
       [](FakeService& s, const TempFolder& dir) { s.client->save_result(kService + "/files/r.png", dir / "r.png"); }},
  };
}

TEST(OtherOrigin, OnlyAnAnswerOfTheServicesOwnOriginIsTheServices) {
  struct Case {
    const char* what;
    std::string location;  // empty: the service answers 401 itself
    bool other_origin;
  };
  const Case cases[] = {
      {"the service itself", "", false},
      {"a redirect within the service", "/elsewhere/on/the/service", false},
      {"a 302 to another server", kElsewhere + "/api/user/sync", true},
      {"a 308 to another server", kElsewhere + "/moved", true},
      {"a 302 to another port of the service's host", "https://svc.test:444/api/user/sync", true},
  };
  for (const Call& call : calls()) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(call.name) + ", " + k.what);
      FakeService s;
      s.signed_in("tok-o");
      TempFolder dir;
      const FakeReply refusal = json_answer(401, {{"error", "Session expired."}});
      if (k.location.empty()) {
        s.http.reply(call.method, call.path, refusal);
      } else {
        const int status = k.location.find("/moved") != std::string::npos ? 308 : 302;
        s.http.reply(call.method, call.path, FakeReply::redirect(status, k.location));
        s.http.reply("*", "*", refusal);
      }
      VLError e = error_of([&] { call.run(s, dir); });
      EXPECT_EQ(e.status(), 401) << e.what();
      EXPECT_EQ(e.other_origin(), k.other_origin) << e.what();
      // The token went to the service's own origin only.
      for (const FakeRequest& r : s.http.requests()) {
        EXPECT_EQ(r.header("x-auth-token").has_value(), vl_platform::http::same_origin(r.url, kService)) << r.url;
      }
      EXPECT_EQ(s.client->token(), "tok-o");
    }
  }
}

// A result or a font that lives on another host, and is refused there, is marked too: that
// host has no say over the session.
TEST(OtherOrigin, ADownloadRefusedByAnotherHostIsMarked) {
  FakeService s;
  s.signed_in();
  TempFolder dir;
  s.http.reply("GET", kElsewhere + "/r.png", FakeReply::answer(401, ""));
  VLError e = error_of([&] { s.client->save_result(kElsewhere + "/r.png", dir / "r.png"); });
  EXPECT_STREQ(e.what(), "Could not download the result (401).");
  EXPECT_TRUE(e.other_origin());

  FakeService f(kService);
  f.signed_in();
  write_file(dir / "pic.png", "x");
  f.http.reply("POST", "/api/mixfont-generate", json_answer(200, {{"ttfUrl", ".elsewhere.test/f.ttf"}}));
  f.http.reply("POST", "/api/mixfont-generate", json_answer(200, {{"ttfUrl", "/f.ttf"}}));
  // ".elsewhere.test/f.ttf" joined to the base URL names the host svc.test.elsewhere.test. (A
  // whole URL is scripted before a path, which matches at every origin.)
  f.http.reply("GET", "https://svc.test.elsewhere.test/f.ttf", FakeReply::answer(401, ""));
  f.http.reply("GET", "/f.ttf", FakeReply::answer(403, ""));
  VLError far = error_of([&] { f.client->generate_font(dir / "pic.png"); });
  EXPECT_STREQ(far.what(), "Could not download the font (401).");
  EXPECT_TRUE(far.other_origin());
  VLError near = error_of([&] { f.client->generate_font(dir / "pic.png"); });
  EXPECT_STREQ(near.what(), "Could not download the font (403).");
  EXPECT_FALSE(near.other_origin());
}

}  // namespace
}  // namespace vl_client::testing
