// The http seam against the stand-in service over real TLS: connection reuse, cookies,
// redirects, and each kind of failure with real dropped connections and real time-outs.

#include "platform/http.h"
#include "service/integration/standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vl_client::testing {
namespace {

using vl_platform::http::FailureKind;
using vl_platform::http::HttpFailure;
using vl_platform::http::Request;
using vl_platform::http::Response;
using vl_platform::http::Session;
using vl_platform::http::SessionOptions;

SessionOptions trusting() {
  SessionOptions o;
  o.extra_ca_file = StandIn::get().ca_file;
  return o;
}

Request get(const std::string& url, int timeout_ms = 10000) {
  Request r;
  r.url = url;
  r.headers = {{"Origin", "https://panel.test"}};
  r.timeout = std::chrono::milliseconds(timeout_ms);
  return r;
}

// The kind of failure of one exchange, or nullopt when it answered.
std::optional<FailureKind> failure_of(Session& s, const Request& r) {
  try {
    s.send(r);
    return std::nullopt;
  } catch (const HttpFailure& f) {
    return f.kind();
  }
}

TEST(HttpSeam, KeepsConnectionsOpenAndClosesThemOnRequest) {
  Tenant t;
  Session s(trusting());
  for (int i = 0; i < 3; ++i) s.send(get(t.base_url() + "/ping"));
  s.close_idle_connections();
  s.send(get(t.base_url() + "/ping"));
  s.send(get(t.base_url() + "/ping"));
  auto rec = t.requests();
  ASSERT_EQ(rec.size(), 5u);
  EXPECT_EQ(rec[0]["conn"], rec[1]["conn"]);
  EXPECT_EQ(rec[1]["conn"], rec[2]["conn"]);
#ifdef _WIN32
  // WinHTTP cannot drop its pooled connections while keeping the session's cookies; the next
  // exchange goes without keep-alive, so its connection closes after it (wine reuses the
  // pooled one for that exchange; real Windows may open a new one already).
  EXPECT_NE(rec[4]["conn"], rec[2]["conn"]);
  EXPECT_NE(rec[4]["conn"], rec[3]["conn"]);
#else
  EXPECT_NE(rec[3]["conn"], rec[2]["conn"]);
  EXPECT_EQ(rec[4]["conn"], rec[3]["conn"]);
#endif
}

TEST(HttpSeam, SendsHeadersInOrderAndTheBodyUnchanged) {
  Tenant t;
  Session s(trusting());
  std::string body(3 * 1024 * 1024 + 7, 'x');
  for (std::size_t i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>('a' + i % 26);
  Request r = get(t.base_url() + "/echo");
  r.method = "POST";
  r.body = &body;
  r.headers = {{"Content-Type", "application/json"}, {"Origin", "https://panel.test"}, {"X-One", "1"},
               {"x-auth-token", "tok", true}};
  Response a = s.send(r);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.content_type, "application/json");
  auto rec = t.requests_to("/echo");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0]["headers"]["x-one"], "1");
  EXPECT_EQ(rec[0]["headers"]["x-auth-token"], "tok");
  EXPECT_EQ(t.body_of(rec[0]), body);
}

TEST(HttpSeam, KeepsCookiesThatTheServiceSets) {
  Tenant t;
  t.add_account("c@example.test", "pw");
  Session s(trusting());
  std::string body = R"({"email": "c@example.test", "password": "pw"})";
  Request login = get(t.base_url() + "/api/auth/login");
  login.method = "POST";
  login.body = &body;
  ASSERT_EQ(s.send(login).status, 200);
  s.send(get(t.base_url() + "/api/user/sync"));
  auto rec = t.requests_to("/api/user/sync");
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_TRUE(rec[0]["cookies"].contains("vl_session"));
  // Another session has a jar of its own.
  Session other(trusting());
  other.send(get(t.base_url() + "/api/user/sync"));
  EXPECT_FALSE(t.requests_to("/api/user/sync")[1]["cookies"].contains("vl_session"));
}

TEST(HttpSeam, FollowsRedirectsAndKeepsTheTokenAtItsOrigin) {
  Tenant t;
  t.add_account("r@example.test", "pw");
  std::string token = t.session_token("r@example.test");
  Session s(trusting());
  auto with_token = [&](const std::string& url) {
    Request r = get(url);
    r.headers.push_back({"x-auth-token", token, true});
    return r;
  };
  // Same origin: the token goes along and the sync succeeds.
  Response same = s.send(with_token(t.base_url() + "/redirect/302?to=/api/user/sync"));
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.url, t.base_url() + "/api/user/sync");
  // Another origin (the same server under the name localhost): the token stays behind, and
  // the answer tells where it came from.
  std::string elsewhere = t.other_origin_base_url() + "/api/user/sync";
  Response other = s.send(with_token(t.base_url() + "/redirect/307?to=" + elsewhere));
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.url, elsewhere);
  auto rec = t.requests_to("/api/user/sync");
  ASSERT_EQ(rec.size(), 2u);
  EXPECT_EQ(rec[0]["headers"]["x-auth-token"], token);
  EXPECT_FALSE(rec[1]["headers"].contains("x-auth-token"));
  EXPECT_EQ(rec[1]["headers"]["origin"], "https://panel.test");
  // An answer without a redirect comes from the request's own URL.
  EXPECT_EQ(s.send(with_token(t.base_url() + "/api/user/sync")).url, t.base_url() + "/api/user/sync");
}

TEST(HttpSeam, RedirectedPostsBecomeGetsExceptFor307And308) {
  Tenant t;
  Session s(trusting());
  std::string body = "{\"a\": 1}";
  for (const char* code : {"302", "303", "307", "308"}) {
    Request r = get(t.base_url() + "/redirect/" + code + "?to=/echo");
    r.method = "POST";
    r.body = &body;
    s.send(r);
  }
  auto echoes = t.requests_to("/echo");
  // The 302 and 303 land as GETs on /echo (answered 404), the 307 and 308 as POSTs with the body.
  ASSERT_EQ(echoes.size(), 4u);
  EXPECT_EQ(echoes[0]["method"], "GET");
  EXPECT_EQ(echoes[1]["method"], "GET");
  EXPECT_EQ(echoes[1]["bodyLength"], 0);
  EXPECT_EQ(echoes[2]["method"], "POST");
  EXPECT_EQ(echoes[3]["method"], "POST");
  EXPECT_EQ(echoes[3]["bodyLength"], static_cast<int>(body.size()));
}

TEST(HttpSeam, TooManyRedirectsIsAnOtherFailure) {
  Tenant t;
  SessionOptions o = trusting();
  o.max_redirects = 3;
  Session s(o);
  std::string loop = t.base_url() + "/redirect/loop";
  EXPECT_EQ(failure_of(s, get(loop)), FailureKind::other);
}

// Each fault of the stand-in and the kind of failure it must give.
TEST(HttpSeam, TellsTheKindsOfFailureApart) {
  Tenant t;
  t.fault({{"path", "/drop"}, {"action", "drop"}, {"times", -1}});
  t.fault({{"path", "/cut"}, {"action", "drop-during"}, {"partialBytes", 30}, {"times", -1}});
  t.fault({{"path", "/slow"}, {"action", "delay"}, {"delayMs", 2500}, {"status", 200}, {"body", Value::object()}, {"times", -1}});
  t.fault({{"path", "/stall"}, {"action", "stall-body"}, {"delayMs", 2500}, {"times", -1}});
  t.fault({{"path", "/big"}, {"action", "answer"}, {"padBytes", 5000}, {"times", -1}});
  Session s(trusting());
  struct Case {
    std::string url;
    int timeout_ms;
    FailureKind kind;
    bool warm = false;  // reuse a connection set up beforehand, so that only the wait is timed
  };
  const Case cases[] = {
      {t.base_url() + "/drop", 5000, FailureKind::connection},
      {t.base_url() + "/cut", 5000, FailureKind::connection},
      {t.base_url() + "/slow", 600, FailureKind::read_timeout, true},
      {t.base_url() + "/stall", 600, FailureKind::read_timeout, true},
      {"https://127.0.0.1:" + std::to_string(silent_port()) + "/x", 600, FailureKind::connect_timeout},
      {"https://127.0.0.1:9/x", 5000, FailureKind::connection},       // refused
      {"https://no-such-host.invalid/x", 5000, FailureKind::connection},
      {"ftp://127.0.0.1/x", 5000, FailureKind::other},
      {"not a url", 5000, FailureKind::other},
  };
  for (const Case& c : cases) {
    if (c.warm) s.send(get(t.base_url() + "/ping"));
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failure_of(s, get(c.url, c.timeout_ms)), c.kind) << c.url;
    auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::milliseconds(c.timeout_ms + 2000)) << c.url;
  }
  // The session keeps working after every failure.
  EXPECT_EQ(s.send(get(t.base_url() + "/ping")).status, 404);

  SessionOptions small = trusting();
  small.max_body_bytes = 1000;
  Session limited(small);
  EXPECT_EQ(failure_of(limited, get(t.base_url() + "/big")), FailureKind::other);
}

TEST(HttpSeam, RefusesHeadersThatWouldSplit) {
  Tenant t;
  Session s(trusting());
  for (const vl_platform::http::Header& bad : {vl_platform::http::Header{"x-auth-token", "tok\r\nX-Evil: 1"},
                                               vl_platform::http::Header{"x-auth-token", "tok\nmore"},
                                               vl_platform::http::Header{"Bad:Name", "v"}}) {
    Request r = get(t.base_url() + "/ping");
    r.headers.push_back(bad);
    EXPECT_EQ(failure_of(s, r), FailureKind::other) << bad.value;
  }
  EXPECT_TRUE(t.requests().empty());
}

TEST(HttpSeam, AnUntrustedCertificateIsAConnectionFailure) {
#ifdef _WIN32
  GTEST_SKIP() << "WinHTTP trusts the Windows store, where the suite's wine prefix keeps the CA";
#endif
  Tenant t;
  Session plain{SessionOptions{}};
  EXPECT_EQ(failure_of(plain, get(t.base_url() + "/ping")), FailureKind::connection);
}

TEST(HttpSeam, ReceivesLargeAnswersWhole) {
  Tenant t;
  t.fault({{"path", "/huge"}, {"action", "answer"}, {"padBytes", 48 * 1024 * 1024}});
  Session s(trusting());
  Response a = s.send(get(t.base_url() + "/huge"));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body.size(), 48u * 1024 * 1024 + 10);  // {"pad":"..."}
}

// A POST whose kept-open connection dies without an answer is not sent again by the HTTP
// client: the server may already have done the work.
TEST(HttpSeam, NeverSendsAPostTwice) {
  Tenant t;
  t.fault({{"method", "POST"}, {"path", "/once"}, {"action", "drop"}, {"times", -1}});
  Session s(trusting());
  s.send(get(t.base_url() + "/warm-up"));  // the next exchange reuses this connection
  std::string body = "{}";
  Request r = get(t.base_url() + "/once");
  r.method = "POST";
  r.body = &body;
  EXPECT_EQ(failure_of(s, r), FailureKind::connection);
  EXPECT_EQ(t.requests_to("/once").size(), 1u);
}

// A server that closes the connections it kept idle (after 1 s here), as servers do; the
// session's bound sits below that, and the pauses leave both a wide margin. Each case pauses after a first exchange, then sends one
// request: a repeatable one may meet the closed connection and is then sent again, a request
// that may not be sent twice goes on a new connection once its connection has been idle past
// the bound, and every request reaches the server exactly once.
TEST(HttpSeam, ServesRequestsAcrossAServersIdleClose) {
  Tenant t;
  t.control("POST", "config", Value{{"keepAliveMs", 1000}});
  struct Case {
    const char* label;
    std::string method;
    bool repeatable;
    int pause_ms;
    int bound_ms;
    bool same_conn;  // the request went on the kept-open connection
  };
  const Case cases[] = {
      {"POST before the bound", "POST", false, 50, 400, true},
      {"POST past the keep-alive", "POST", false, 1800, 400, false},
      {"repeatable POST past the keep-alive", "POST", true, 1800, 400, false},
      {"repeatable POST meeting a closed connection", "POST", true, 1800, 5000, false},
      {"GET meeting a closed connection", "GET", false, 1800, 5000, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SessionOptions o = trusting();
    o.reuse_idle_limit = std::chrono::milliseconds(c.bound_ms);
    Session s(o);
    const std::string path = "/answer-" + std::to_string(n++);
    t.fault({{"path", path}, {"action", "answer"}, {"status", 200}, {"body", {{"ok", true}}}});
    s.send(get(t.base_url() + "/warm-up"));
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    std::string body = "{}";
    Request r = get(t.base_url() + path, 5000);
    r.method = c.method;
    r.repeatable = c.repeatable;
    if (c.method == "POST") r.body = &body;
    EXPECT_EQ(failure_of(s, r), std::nullopt) << c.label;
    auto got = t.requests_to(path);
    EXPECT_EQ(got.size(), 1u) << c.label;
    if (got.size() != 1) continue;
    EXPECT_EQ(got[0]["conn"] == t.requests_to("/warm-up").back()["conn"], c.same_conn) << c.label;
  }
}

// A kept-open connection that the server closes on receiving the request, without a word:
// a request that the server may receive twice is sent once more, on a new connection, and any
// other is not.
TEST(HttpSeam, ResendsOnlyRepeatableRequestsWhenAKeptConnectionDiesUnanswered) {
  Tenant t;
  struct Case {
    std::string method;
    bool repeatable;
    std::size_t arrivals;  // how often the server received it
  };
  const Case cases[] = {{"GET", false, 2}, {"POST", true, 2}, {"POST", false, 1}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string path = "/dropped-" + std::to_string(n++);
    t.fault({{"path", path}, {"action", "drop"}});
    Session s(trusting());
    s.send(get(t.base_url() + "/warm-up"));  // the next exchange reuses this connection
    std::string body = "{}";
    Request r = get(t.base_url() + path, 5000);
    r.method = c.method;
    r.repeatable = c.repeatable;
    if (c.method == "POST") r.body = &body;
    std::string label = c.method + (c.repeatable ? " (repeatable)" : "");
    auto failure = failure_of(s, r);
    auto got = t.requests_to(path);
    EXPECT_EQ(got.size(), c.arrivals) << label;
    if (c.arrivals == 2) {
      EXPECT_EQ(failure, std::nullopt) << label;
      if (got.size() == 2) {
        EXPECT_NE(got[0]["conn"], got[1]["conn"]) << label;
      }
    } else {
      EXPECT_EQ(failure, FailureKind::connection) << label;
    }
  }
}

// Past a server's keep-alive that is shorter than the session's bound, a request that may not
// be sent twice may meet the closed connection; it then reaches the server at most once.
TEST(HttpSeam, ARequestThatMeetsAClosedConnectionIsNotSentAgain) {
  Tenant t;
  t.control("POST", "config", Value{{"keepAliveMs", 300}});
  t.fault({{"path", "/once"}, {"action", "answer"}, {"status", 200}, {"body", {{"ok", true}}}});
  SessionOptions o = trusting();
  o.reuse_idle_limit = std::chrono::milliseconds(5000);
  Session s(o);
  s.send(get(t.base_url() + "/warm-up"));
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  std::string body = "{}";
  Request r = get(t.base_url() + "/once", 5000);
  r.method = "POST";
  r.body = &body;
  auto failure = failure_of(s, r);
  auto got = t.requests_to("/once");
  if (failure) {
    // libcurl cannot see the close before it sends; the request is lost, not sent twice.
    EXPECT_EQ(failure, FailureKind::connection);
    EXPECT_TRUE(got.empty());
  } else {
    // WinHTTP saw the close and opened a new connection.
    EXPECT_EQ(got.size(), 1u);
  }
}

// Redirects that would carry what the request holds where it was not meant to go are not
// followed: from https to plain http (whatever the method), and a body to another origin.
TEST(HttpSeam, RefusesRedirectsThatWouldCarryTheRequestAway) {
  Tenant t;
  int plain = t.control("POST", "plain-port", Value::object())["port"].get<int>();
  const std::string plain_base = "http://127.0.0.1:" + std::to_string(plain) + "/t/" + t.name();
  const std::string other_base = t.other_origin_base_url();
  struct Case {
    std::string method;
    int status;
    std::string to;       // where the redirect points
    std::string origin;   // the origin the failure names, or empty when it is followed
  };
  const Case cases[] = {
      {"POST", 307, plain_base + "/steal", "http://127.0.0.1:" + std::to_string(plain)},
      {"POST", 308, plain_base + "/steal", "http://127.0.0.1:" + std::to_string(plain)},
      {"POST", 302, plain_base + "/steal", "http://127.0.0.1:" + std::to_string(plain)},
      {"GET", 302, plain_base + "/steal", "http://127.0.0.1:" + std::to_string(plain)},
      {"POST", 307, other_base + "/steal", "https://localhost:" + std::to_string(StandIn::get().port)},
      {"POST", 308, other_base + "/steal", "https://localhost:" + std::to_string(StandIn::get().port)},
      // Without its body the request may go to another origin, as a GET.
      {"POST", 303, other_base + "/steal", ""},
      {"GET", 307, other_base + "/steal", ""},
  };
  Session s(trusting());
  std::string body = R"({"email": "e@example.test", "password": "pw"})";
  std::size_t followed = 0;
  for (const Case& c : cases) {
    t.fault({{"path", "/api/auth/login"}, {"action", "redirect"}, {"status", c.status}, {"location", c.to}});
    Request r = get(t.base_url() + "/api/auth/login");
    r.method = c.method;
    if (c.method == "POST") r.body = &body;
    std::string label = c.method + " " + std::to_string(c.status) + " to " + c.to;
    try {
      s.send(r);
      EXPECT_TRUE(c.origin.empty()) << label << ": followed";
      ++followed;
    } catch (const HttpFailure& f) {
      EXPECT_EQ(f.kind(), FailureKind::other) << label;
      EXPECT_NE(std::string(f.what()).find(c.origin), std::string::npos) << label << ": " << f.what();
      EXPECT_FALSE(c.origin.empty()) << label << ": " << f.what();
    }
  }
  auto stolen = t.requests_to("/steal");
  ASSERT_EQ(stolen.size(), followed);
  for (const Value& r : stolen) {
    EXPECT_EQ(r["scheme"], "https");
    EXPECT_EQ(r["method"], "GET");
    EXPECT_EQ(r["bodyLength"], 0);
  }
}

// An answer whose body does not arrive whole is a broken connection, however it is framed;
// the same answers sent whole arrive unchanged.
TEST(HttpSeam, ACutShortBodyIsABrokenConnection) {
  Tenant t;
  std::string text(6000, ' ');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 13) % 26);
  const Value body = {{"status", "done"}, {"text", text}};
  struct Case {
    const char* path;
    Value fault;
  };
  const Case cut[] = {
      {"/cut-length", {{"action", "drop-during"}, {"body", body}, {"partialBytes", 3000}}},
      {"/cut-chunked", {{"action", "cut-chunked"}, {"body", body}}},
      {"/cut-gzip", {{"action", "cut-gzip"}, {"body", body}}},
      {"/cut-gzip-chunked", {{"action", "cut-gzip"}, {"body", body}, {"chunked", true}}},
  };
  const Case whole[] = {
      {"/whole-chunked", {{"action", "answer"}, {"body", body}, {"chunked", true}}},
      {"/whole-gzip", {{"action", "answer"}, {"body", body}, {"gzip", true}}},
      {"/whole-gzip-chunked", {{"action", "answer"}, {"body", body}, {"gzip", true}, {"chunked", true}}},
  };
  Session s(trusting());
  for (const Case& c : cut) {
    Value f = c.fault;
    f["path"] = c.path;
    t.fault(f);
    EXPECT_EQ(failure_of(s, get(t.base_url() + c.path, 5000)), FailureKind::connection) << c.path;
  }
  for (const Case& c : whole) {
    Value f = c.fault;
    f["path"] = c.path;
    t.fault(f);
    Response a = s.send(get(t.base_url() + c.path, 5000));
    EXPECT_EQ(a.status, 200) << c.path;
    EXPECT_EQ(a.body, body.dump()) << c.path;
  }
}

TEST(Urls, ResolveLocationsAndCompareOrigins) {
  using vl_platform::http::resolve_location;
  using vl_platform::http::same_origin;
  const std::pair<std::string, std::string> cases[] = {
      {"/x/y?q=1", "https://h:8/x/y?q=1"},
      {"z", "https://h:8/a/z"},
      {"../z", "https://h:8/z"},
      {"//other/p", "https://other/p"},
      {"http://e/p", "http://e/p"},
  };
  for (const auto& [loc, want] : cases) EXPECT_EQ(resolve_location("https://h:8/a/b?c", loc), want) << loc;
  EXPECT_TRUE(same_origin("https://H:443/a", "https://h/b"));
  EXPECT_FALSE(same_origin("https://h/a", "http://h/a"));
  EXPECT_FALSE(same_origin("https://h:8/a", "https://h:9/a"));
  EXPECT_FALSE(same_origin("https://h/a", "https://h.evil/a"));
  vl_platform::http::UrlParts p;
  EXPECT_FALSE(vl_platform::http::parse_url("https://user:pw@h/", p));
}

}  // namespace
}  // namespace vl_client::testing
