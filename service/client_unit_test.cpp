// Client behaviour that needs no service: construction, settings, headers, request ids, and
// the calls that refuse before sending anything.

#include "service/client.h"
#include "service/path_segment.h"
#include "service/request_id.h"

#include <gtest/gtest.h>

#include <set>

namespace vl_client {
namespace {

// A base URL where nothing listens: any call that did send would fail with a transport text.
constexpr const char* kNowhere = "https://127.0.0.1:9";

TEST(Settings, BaseUrlComesFromTheSettingWithoutBlanks) {
  EXPECT_EQ(base_url_from_setting(std::nullopt), BUILT_IN_BASE_URL);
  EXPECT_EQ(base_url_from_setting(""), BUILT_IN_BASE_URL);
  EXPECT_EQ(base_url_from_setting(" \t \n"), BUILT_IN_BASE_URL);
  EXPECT_EQ(base_url_from_setting("  https://example.test/ \n"), "https://example.test/");
  VelloraClient c(base_url_from_setting("  https://example.test/ \n"));
  EXPECT_EQ(c.base_url(), "https://example.test");
}

TEST(Settings, BuiltInValuesAreHttpsOriginsWithoutAPath) {
  for (const std::string& v : {BUILT_IN_BASE_URL, PLUGIN_ORIGIN}) {
    EXPECT_EQ(v.rfind("https://", 0), 0u) << v;
    EXPECT_EQ(v.find('/', 8), std::string::npos) << v;
  }
}

TEST(Client, KeepsTheBaseUrlWithoutTrailingSlashes) {
  EXPECT_EQ(VelloraClient("https://svc.test//").base_url(), "https://svc.test");
  EXPECT_EQ(VelloraClient("https://svc.test/api/").base_url(), "https://svc.test/api");
  VelloraClient c("https://svc.test");
  EXPECT_FALSE(c.token());
  EXPECT_FALSE(c.account());
}

TEST(Client, HeadersCarryTheTokenOnlyWhenAskedAndSet) {
  VelloraClient c(kNowhere);
  using Headers = std::vector<std::pair<std::string, std::string>>;
  Headers base = {
      {"Content-Type", "application/json"},
      {"Origin", PLUGIN_ORIGIN},
      {"Referer", PLUGIN_ORIGIN + "/"},
      {"User-Agent", "Vellora-Illustrator-Plugin/1.0"},
  };
  EXPECT_EQ(c._headers(true), base);
  c.set_token("");
  EXPECT_EQ(c._headers(true), base);
  c.set_token("tok-1");
  EXPECT_EQ(c._headers(false), base);
  Headers with = base;
  with.emplace_back("x-auth-token", "tok-1");
  EXPECT_EQ(c._headers(), with);
}

TEST(Client, SignOutForgetsTokenAndAccountAndNeverFails) {
  VelloraClient c(kNowhere);
  c.sign_out();
  c.set_token("t");
  c.set_account(Account{"a@b.c", "A", 5, false, Json::object()});
  c.sign_out();
  EXPECT_FALSE(c.token());
  EXPECT_FALSE(c.account());
}

TEST(Client, SignOutIfHeldEndsOnlyTheSessionOfThatToken) {
  VelloraClient c(kNowhere);
  EXPECT_FALSE(c.sign_out_if_held("t"));
  c.set_token("new");
  c.set_account(Account{"a@b.c", "A", 5, false, Json::object()});
  EXPECT_FALSE(c.sign_out_if_held("old"));
  EXPECT_EQ(c.token(), std::optional<std::string>("new"));
  EXPECT_TRUE(c.account());
  EXPECT_TRUE(c.sign_out_if_held("new"));
  EXPECT_FALSE(c.token());
  EXPECT_FALSE(c.account());
}

// Each call refuses with its sentence, status 0, before it reads a file or sends a request
// (the image path does not exist, and nothing listens at the base URL).
TEST(Client, CallsThatNeedATokenRefuseWithoutOne) {
  VelloraClient c(kNowhere);
  auto expect = [](auto&& call, const char* text) {
    try {
      call();
      ADD_FAILURE() << "no error for " << text;
    } catch (const VLError& e) {
      EXPECT_STREQ(e.what(), text);
      EXPECT_EQ(e.status(), 0);
      EXPECT_FALSE(e.connection());
    }
  };
  expect([&] { c.sync(); }, "Not signed in.");
  expect([&] { c.run_action("/no/such/file.png", "p", "op"); }, "Sign in before running an action.");
  expect([&] { c.generate_font("/no/such/file.png"); }, "Sign in before running an action.");
  c.set_token("");
  expect([&] { c.sync(); }, "Not signed in.");
}

TEST(Client, AcknowledgingAnEmptyRecoveryIdSendsNothing) {
  VelloraClient c(kNowhere);
  c.set_token("t");
  c.ack_recovery("");  // would take the refused connection's time otherwise; returns at once
  c.ack_recovery("rec-1");  // refused: dropped without a trace
}

TEST(RequestId, IsARandomVersion4UuidIn32LowerCaseHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = new_request_id();
    ASSERT_EQ(id.size(), 32u);
    for (char ch : id) ASSERT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(PathSegment, LeavesUsualIdsAloneAndKeepsOthersInTheirSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"job_1a2B-3", "job_1a2B-3"}, {"12345", "12345"},       {"v1.2~x", "v1.2~x"},
      {"a/b", "a%2Fb"},             {"x?y=1#z", "x%3Fy%3D1%23z"}, {"..", "%2E%2E"},
      {".", "%2E"},                 {"a b", "a%20b"},         {"\xc3\xa9", "%C3%A9"},
  };
  for (const auto& [id, segment] : cases) EXPECT_EQ(path_segment(id), segment) << id;
}

}  // namespace
}  // namespace vl_client
