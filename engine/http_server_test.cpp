// The loopback server, in process, with a real socket: the HTTP framing, the methods the
// server answers itself, the limits and time-outs, the refusals answered while every request
// thread is busy, the bound on waiting requests, and connections that never finish their head.

#include "engine/http_server.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "engine/api.h"
#include "engine/wire.h"
#include "platform/mutex.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace vl_cep_engine {
namespace {

using namespace std::chrono_literals;
using vl_test::send_raw;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Opens `n` connections to the server and sends nothing on them.
std::vector<tcp::socket> open_silent(asio::io_context& io, int port, int n) {
  std::vector<tcp::socket> out;
  for (int i = 0; i < n; ++i) {
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)));
    s.non_blocking(true);
    out.push_back(std::move(s));
  }
  return out;
}

// True once the server has closed `s` without sending anything (a read finds the end or a
// reset); false when it is still open at the deadline or an answer came.
bool closed_by_server(tcp::socket& s, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    char c;
    boost::system::error_code ec;
    std::size_t n = s.read_some(asio::buffer(&c, 1), ec);
    if (n > 0) return false;
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// Checked when the test is compiled, so lowering the header's default below 64 MiB stops the
// build; the tests below pass smaller limits at run time.
static_assert(BODY_LIMIT >= 64ull * 1024 * 1024, "bodies of 64 MiB must be read whole");

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : api_(files()), idle_([this] { return now(); }) {
    methods_.add({"poll", Access::open, {}, [](Api& api, Args&) { return api.poll(); }});
    // A slow operation, to show that one waiting request holds up no other.
    methods_.add({"illustrator_status", Access::open, {}, [this](Api&, Args&) {
                    slow_started_.set_value();
                    slow_release_.wait();
                    return Value({{"connected", false}});
                  }});
    methods_.add({"save_prefs", Access::open, {with_default("prefs", nullptr)},
                  [](Api& api, Args& a) { return api.save_prefs(a[0]); }});
    // Holds its request thread until `held_release_` is ready.
    methods_.add({"bootstrap", Access::open, {}, [this](Api&, Args&) {
                    ++held_;
                    held_release_.wait();
                    return Value("captured");
                  }});
  }
  ~ServerTest() override {
    if (server_) {
      server_->stop();
      serving_.join();
    }
  }

  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }
  IdleClock::Clock::time_point now() {
    vl_platform::MutexLock hold(now_lock_);
    return now_;
  }
  void advance(IdleClock::Clock::duration d) {
    vl_platform::MutexLock hold(now_lock_);
    now_ += d;
  }

  // The constructor already listens, so a client that connects before the new thread reaches
  // accept waits in the backlog and the tests need no pause. Port 0 keeps parallel runs from
  // colliding.
  void start(ServerLimits limits = {}) {
    server_ = std::make_unique<LoopbackServer>(handler_, 0, limits);
    serving_ = std::thread([this] { server_->serve(); });
  }
  int port() { return server_->port(); }

  vl_test::TempFolder dir_;
  Api api_;
  vl_platform::Mutex now_lock_;
  IdleClock::Clock::time_point now_ VL_GUARDED_BY(now_lock_){};
  IdleClock idle_;
  MethodTable methods_;
  CallHandler handler_{api_, methods_, "tok", idle_};
  std::promise<void> slow_started_;
  std::shared_future<void> slow_release_;
  std::atomic<int> held_{0};
  std::shared_future<void> held_release_;
  std::unique_ptr<LoopbackServer> server_;
  std::thread serving_;
};

TEST_F(ServerTest, AnswersInHttp10WithItsHeadersAndClosesTheConnection) {
  start();
  EXPECT_NE(port(), 0);
  auto r = vl_test::call(port(), "tok", "poll");
  EXPECT_EQ(r.status_line, "HTTP/1.0 200 OK");
  EXPECT_TRUE(r.closed);
  // Server and Date first, then the content headers, and nothing that keeps the connection.
  ASSERT_EQ(r.header_block.rfind("Server: vellora-engine\r\nDate: ", 0), 0u) << r.header_block;
  // Starting the match at GMT also proves that the date ends there and that no other header stands
  // between it and the content headers.
  EXPECT_NE(r.header_block.find("GMT\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: "),
            std::string::npos);
  EXPECT_EQ(r.headers["content-length"], std::to_string(r.body.size()));
  EXPECT_EQ(r.body, R"({"result": {"lines": [], "busy": "", "done": null, "quote": null}})");
}

TEST_F(ServerTest, OtherMethodsAre501AndLeaveTheIdleClockAlone) {
  start();
  advance(15s);
  for (const char* method : {"GET", "PUT", "DELETE", "OPTIONS"}) {
    auto r = send_raw(port(), std::string(method) + " /call HTTP/1.0\r\nX-VL-Token: tok\r\n\r\n");
    EXPECT_EQ(r.status, 501) << method;
    EXPECT_EQ(r.body, std::string(R"({"error": "unsupported method: )") + method + "\"}");
  }
  auto head = send_raw(port(), "HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.status, 501);
  EXPECT_EQ(head.body, "");
  // Time moves only through advance(), so exactly 15 s means that none of the five requests above
  // touched the idle clock.
  EXPECT_EQ(idle_.quiet_for(), 15s);
  // A POST, even a refused one, resets it.
  EXPECT_EQ(vl_test::post(port(), "wrong", "{}").status, 403);
  EXPECT_EQ(idle_.quiet_for(), 0s);
}

TEST_F(ServerTest, MalformedHeadsGetAClearAnswer) {
  start();
  struct Case {
    std::string request;
    int status;
    std::string body_starts;
  };
  // The first request has no readable POST method, so the connection answers it itself; the bad
  // heads that start with POST go through the handler as head_problem. Where the text ends in the
  // parser's own message, only its beginning is compared.
  const Case cases[] = {
      {"garbage\r\n\r\n", 400, R"({"error": "bad request: the request head is malformed)"},
      {"POST /call HTTP/1.0\r\nno colon here\r\n\r\n", 400, R"({"error": "bad request: the request head is malformed)"},
      {"POST /call HTTP/1.0\r\nX-VL-Token: tok\r\nContent-Length: ten\r\n\r\n", 400,
       R"({"error": "bad request: the Content-Length header is not a whole number of bytes"})"},
      {"POST /call HTTP/1.0\r\nX-VL-Token: tok\r\nContent-Length: -5\r\n\r\n", 400,
       R"({"error": "bad request: the Content-Length header is not a whole number of bytes"})"},
      {"POST /call HTTP/1.0\r\nX-VL-Token: tok\r\nX-Long: " + std::string(70 * 1024, 'a') + "\r\n\r\n", 400,
       R"({"error": "bad request: the request head is larger than 64 KiB"})"},
      // No Content-Length: no body, so no method.
      {"POST /call HTTP/1.0\r\nX-VL-Token: tok\r\n\r\n", 404, R"({"error": "no such method: "})"},
  };
  for (const Case& c : cases) {
    auto r = send_raw(port(), c.request);
    // Cut to 60 characters so that a failure does not print the 70 KiB header.
    EXPECT_EQ(r.status, c.status) << c.request.substr(0, 60);
    EXPECT_EQ(r.body.rfind(c.body_starts, 0), 0u) << r.body;
  }
  EXPECT_EQ(vl_test::call(port(), "tok", "poll").status, 200);
}

TEST_F(ServerTest, ShortStalledAndOversizedBodiesAreRefusedAndServingGoesOn) {
  ServerLimits limits;
  limits.head_timeout = 300ms;
  limits.body_idle_timeout = 300ms;
  limits.body_limit = 1024 * 1024;
  start(limits);
  const std::string head = "POST /call HTTP/1.0\r\nX-VL-Token: tok\r\nContent-Length: ";

  // Half-closing gives the server an end of stream after 4 of the 10 bytes; the next request
  // leaves its side open, so the same 4 bytes run into the 300 ms idle limit instead.
  auto shorter = send_raw(port(), head + "10\r\n\r\n{\"a\"", {.half_close = true});
  EXPECT_EQ(shorter.body, R"({"error": "bad request: the body ended after 4 of 10 bytes"})");

  auto stalled = send_raw(port(), head + "10\r\n\r\n{\"a\"");
  EXPECT_EQ(stalled.body, R"x({"error": "bad request: the body stopped arriving after 4 of 10 bytes (nothing came for 300 ms)"})x");

  // One byte over 1 MiB (1048576 + 1) is refused from the announced length alone, before any body
  // is read.
  auto too_big = send_raw(port(), head + std::to_string(limits.body_limit + 1) + "\r\n\r\n{");
  EXPECT_EQ(too_big.body, R"({"error": "bad request: the body of 1048577 bytes is larger than the limit of 1 MiB"})");

  // The chunk size is hexadecimal: 100001 is 1048577 bytes. With no Content-Length to check first,
  // the body parser itself has to find the excess.
  auto chunked = send_raw(port(), "POST /call HTTP/1.1\r\nX-VL-Token: tok\r\nTransfer-Encoding: chunked\r\n\r\n"
                                  "100001\r\n" + std::string(0x100001, ' ') + "\r\n0\r\n\r\n");
  EXPECT_EQ(chunked.body, R"({"error": "bad request: the body is larger than the limit of 1 MiB"})");

  // A body exactly at the limit is read whole.
  std::string prefix = R"({"method": "save_prefs", "args": [")";
  std::string suffix = R"("]})";
  // The prefix takes 35 bytes and the suffix 3, so 1048538 filler characters make exactly 1048576;
  // the server refuses only what is larger.
  std::string at_limit = prefix + std::string(limits.body_limit - prefix.size() - suffix.size(), 'p') + suffix;
  EXPECT_EQ(vl_test::post(port(), "tok", at_limit).body, R"({"result": {"ok": true}})");

  // A head that stops half-way is answered; a connection that says nothing is just closed.
  auto half_head = send_raw(port(), "POST /call HTTP/1.0\r\nX-VL");
  EXPECT_EQ(half_head.body, R"({"error": "bad request: the request head did not arrive within 300 ms"})");
  auto silent = send_raw(port(), "");
  EXPECT_TRUE(silent.closed);
  EXPECT_FALSE(silent.answered);

  EXPECT_EQ(vl_test::call(port(), "tok", "poll").status, 200);
}

TEST_F(ServerTest, ALongTrailerIsABadRequest) {
  start();
  const std::string head = "POST /call HTTP/1.1\r\nX-VL-Token: tok\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  // A field longer than a field may be: the parser throws where it would store it.
  const std::string trailer = "X-Long: " + std::string(64 * 1024, 'a') + "\r\n\r\n";
  auto r = send_raw(port(), head + trailer);
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.body, R"({"error": "bad request: the body's trailer holds a field longer than 64 KiB"})");
  EXPECT_EQ(vl_test::call(port(), "tok", "poll").status, 200);
}

TEST_F(ServerTest, ARefusedRequestsAnswerReachesAClientStillHoldingItsBody) {
  start();
  // The body is never read (the token is wrong), yet the client gets the whole answer.
  std::string body(256 * 1024, ' ');
  // The refusal leaves 256 KiB unread, so close() ends its sending side and drains the input
  // before closing; a plain close could reset the connection and lose the answer.
  auto r = vl_test::post(port(), "wrong", body);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"error": "bad token"})");
}

TEST_F(ServerTest, AWaitingRequestHoldsUpNoOther) {
  std::promise<void> release;
  slow_release_ = release.get_future().share();
  start();
  auto slow = std::async(std::launch::async, [this] { return vl_test::call(port(), "tok", "illustrator_status"); });
  ASSERT_TRUE(vl_test::wait_ready(slow_started_.get_future(), "the slow request to reach its handler"));
  for (int i = 0; i < 5; ++i) EXPECT_EQ(vl_test::call(port(), "tok", "poll").status, 200);
  release.set_value();
  EXPECT_EQ(slow.get().body, R"({"result": {"connected": false}})");
}

TEST_F(ServerTest, RefusalsAreAnsweredWhileEveryRequestThreadIsBusy) {
  std::promise<void> release;
  held_release_ = release.get_future().share();
  ServerLimits limits;
  limits.thread_limit = 1;
  limits.body_limit = 1024 * 1024;
  start(limits);
  auto held = std::async(std::launch::async, [this] { return vl_test::call(port(), "tok", "bootstrap"); });
  ASSERT_TRUE(vl_test::wait_until([this] { return held_ == 1; }, "the held request to reach its handler"));

  advance(15s);
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // Bodies announced and never sent: the answer does not wait for them.
      {"POST /call HTTP/1.0\r\nContent-Length: 100\r\n\r\n", 403, R"({"error": "bad token"})"},
      {"POST /call HTTP/1.0\r\nX-VL-Token: nope\r\nContent-Length: 100\r\n\r\n", 403, R"({"error": "bad token"})"},
      {"POST /other HTTP/1.0\r\nX-VL-Token: tok\r\nContent-Length: 100\r\n\r\n", 404, R"({"error": "not found"})"},
      {"POST /call HTTP/1.0\r\nX-VL-Token: tok\r\nContent-Length: 2097152\r\n\r\n", 400,
       R"({"error": "bad request: the body of 2097152 bytes is larger than the limit of 1 MiB"})"},
      {"POST /call HTTP/1.0\r\nX-VL-Token: tok\r\nContent-Length: x\r\n\r\n", 400,
       R"({"error": "bad request: the Content-Length header is not a whole number of bytes"})"},
      {"GET /call HTTP/1.0\r\nContent-Length: 100\r\n\r\n", 501, R"({"error": "unsupported method: GET"})"},
  };
  for (const Case& c : cases) {
    auto started = std::chrono::steady_clock::now();
    auto r = send_raw(port(), c.request, {.timeout = 5s});
    EXPECT_EQ(r.status, c.status) << c.request;
    EXPECT_EQ(r.body, c.body) << c.request;
    // Answered at once, and closed by the end of the drain at the latest.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s) << c.request;
  }
  // The refused POSTs reset the idle clock like any other.
  EXPECT_EQ(idle_.quiet_for(), 0s);
  EXPECT_EQ(held_, 1);
  release.set_value();
  EXPECT_EQ(held.get().body, R"({"result": "captured"})");
}

TEST_F(ServerTest, PastTheWaitingLimitTheOldestWaitingRequestIsClosedAndNoneBeingServed) {
  std::promise<void> release;
  held_release_ = release.get_future().share();
  ServerLimits limits;
  limits.thread_limit = 2;
  limits.waiting_limit = 2;
  start(limits);
  // Two requests that take long hold both threads; they are never the ones closed.
  std::vector<std::future<vl_test::HttpReply>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::async(std::launch::async, [this] { return vl_test::call(port(), "tok", "bootstrap"); }));
  }
  ASSERT_TRUE(vl_test::wait_until([this] { return held_ == 2; }, "both held requests to reach their handler"));

  const std::string body = R"({"method": "poll"})";
  const std::string poll =
      "POST /call HTTP/1.0\r\nX-VL-Token: tok\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<std::unique_ptr<vl_test::HeldConnection>> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(std::make_unique<vl_test::HeldConnection>(port()));
    ASSERT_TRUE(waiting.back()->send(poll));
    std::this_thread::sleep_for(50ms);  // so that they wait in this order
  }
  // The two oldest of the four waiting were closed without an answer.
  for (int i = 0; i < 2; ++i) {
    auto r = waiting[i]->read_reply(5s);
    EXPECT_TRUE(r.closed) << i;
    EXPECT_FALSE(r.answered) << i;
  }
  release.set_value();
  for (int i = 2; i < 4; ++i) EXPECT_EQ(waiting[i]->read_reply(10s).status, 200) << i;
  for (auto& h : held) EXPECT_EQ(h.get().body, R"({"result": "captured"})");
}

TEST_F(ServerTest, AHeadThatArrivesInPiecesIsReadWhole) {
  start();
  asio::io_context io;
  tcp::socket s(io);
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port())));
  asio::write(s, asio::buffer(std::string("POST /call HTTP/1.0\r\nX-VL-")));
  std::this_thread::sleep_for(100ms);
  asio::write(s, asio::buffer(std::string("Token: tok\r\nContent-Length: 2\r\n\r\n{}")));
  std::string answer;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(answer), ec);  // to the close
  EXPECT_EQ(answer.substr(answer.find("\r\n\r\n") + 4), R"({"error": "no such method: "})");
}

TEST_F(ServerTest, PastTheLimitOfUnfinishedConnectionsTheOldestIsClosedAndThePanelIsServed) {
  ServerLimits limits;
  limits.unfinished_limit = 50;
  start(limits);
  asio::io_context io;
  std::vector<tcp::socket> silent = open_silent(io, port(), 200);

  auto started = std::chrono::steady_clock::now();
  const std::string body = R"({"method": "poll"})";
  auto r = send_raw(port(), "POST /call HTTP/1.0\r\nX-VL-Token: tok\r\nContent-Length: " + std::to_string(body.size()) +
                                "\r\n\r\n" + body,
                    {.timeout = 8s});
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);

  // The poll came after all of them, so by its answer the oldest 150 were closed unanswered;
  // the newest stay open until their head's deadline.
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(closed_by_server(silent[i], 2s)) << i;
  for (int i = 160; i < 200; ++i) EXPECT_FALSE(closed_by_server(silent[i], 0ms)) << i;
  EXPECT_EQ(vl_test::call(port(), "tok", "poll").status, 200);
}

TEST(ServerBind, RefusesPortsThatCannotBeBound) {
  vl_test::TempFolder dir;
  EngineFiles f = state_files_under(dir.path());
  Api api(f);
  IdleClock idle;
  MethodTable none;
  CallHandler handler(api, none, "t", idle);
  // The range is checked before the port is narrowed to 16 bits, where 65536 would become 0 and
  // bind any free port, and -1 would become 65535.
  EXPECT_THROW(LoopbackServer(handler, 65536, {}), PortOutOfRange);
  EXPECT_THROW(LoopbackServer(handler, -1, {}), PortOutOfRange);
  LoopbackServer first(handler, 0, {});
  // first still holds its port, so bind fails with system_error, a std::runtime_error.
  // PortOutOfRange is a std::logic_error and could not satisfy this check.
  EXPECT_THROW(LoopbackServer(handler, first.port(), {}), std::runtime_error);
}

}  // namespace
}  // namespace vl_cep_engine
