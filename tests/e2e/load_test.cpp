// The engine under load, seen from outside: many panels' worth of requests at once beside
// clients that send their requests slowly or never finish them. Every answer must be one the
// protocol allows, the panel's polling must keep being answered, and once the clients are gone
// the engine must be back at the threads it has when idle. The thread count is read from
// /proc, so these tests run on Linux only.

#ifdef __linux__

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

constexpr const char* kToken = "load-token";

// The engine's thread count (the Threads line of /proc/<pid>/status); 0 when it cannot be read.
int threads_of(std::int64_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

// Waits until the engine runs at most `count` threads; answers the last count read.
int wait_for_threads_at_most(std::int64_t pid, int count) {
  int now = 0;
  vl_test::wait_until([&] { return (now = threads_of(pid)) <= count; }, "the engine's threads to end", 20ms);
  return now;
}

std::string post_head(std::size_t body_length, const std::string& token = kToken) {
  return "POST /call HTTP/1.1\r\nHost: 127.0.0.1\r\nX-VL-Token: " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body_length) + "\r\n\r\n";
}

std::string keys(const Json& object) {
  std::string out;
  for (auto it = object.begin(); it != object.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

// One kind of request a caller sends, and the check of its answer: an empty text when the answer
// is one the protocol allows for it, else what is wrong.
struct Call {
  std::string name;
  std::string bytes;
  std::function<std::string(const vl_test::HttpReply&, const Json&)> check;
};

std::string expect_status(const vl_test::HttpReply& r, int status) {
  if (!r.closed) return "no answer and close in time";
  if (r.status_line.rfind("HTTP/1.0 ", 0) != 0) return "status line " + r.status_line;
  if (r.status != status) return "status " + std::to_string(r.status) + ": " + r.body;
  return "";
}

std::vector<Call> calls() {
  auto body = [](const std::string& text) { return post_head(text.size()) + text; };
  auto exact = [](int status, std::string answer) {
    return [status, answer](const vl_test::HttpReply& r, const Json&) {
      std::string wrong = expect_status(r, status);
      if (wrong.empty() && r.body != answer) wrong = "body " + r.body;
      return wrong;
    };
  };
  std::vector<Call> out;
  out.push_back({"poll", body(R"({"method": "poll", "args": []})"), [](const vl_test::HttpReply& r, const Json& j) {
                   std::string wrong = expect_status(r, 200);
                   if (wrong.empty() && keys(j["result"]) != "lines,busy,done,quote") wrong = "record " + r.body;
                   return wrong;
                 }});
  out.push_back({"bootstrap", body(R"({"method": "bootstrap"})"), [](const vl_test::HttpReply& r, const Json& j) {
                   std::string wrong = expect_status(r, 200);
                   if (wrong.empty() && keys(j["result"]) !=
                                            "actions,providers,layerTiers,menu,removeOptions,local,prefs,email,"
                                            "account,baseUrl,resultDir") {
                     wrong = "record keys " + keys(j["result"]);
                   }
                   return wrong;
                 }});
  out.push_back({"save_prefs", body(R"({"method": "save_prefs", "args": [{"tab": 3}]})"),
                 exact(200, R"({"result": {"ok": true}})")});
  out.push_back({"clear_done", body(R"({"method": "clear_done"})"), exact(200, R"({"result": {"ok": true}})")});
  out.push_back({"run without a session", body(R"({"method": "run", "args": ["action", {}]})"),
                 exact(200, R"({"result": {"ok": false, "locked": true, "message": "Sign in first."}})")});
  out.push_back({"login without credentials", body(R"({"method": "login"})"),
                 exact(200, R"({"result": {"ok": false, "message": "Enter your email and password."}})")});
  out.push_back({"a wrong token", post_head(2, "wrong") + "{}", exact(403, R"({"error": "bad token"})")});
  out.push_back({"a wrong path",
                 "POST /calls HTTP/1.1\r\nX-VL-Token: " + std::string(kToken) + "\r\nContent-Length: 2\r\n\r\n{}",
                 exact(404, R"({"error": "not found"})")});
  out.push_back(
      {"no such method", body(R"({"method": "_submit"})"), exact(404, R"({"error": "no such method: _submit"})")});
  out.push_back({"not JSON", body("{\"method\": "), [](const vl_test::HttpReply& r, const Json& j) {
                   std::string wrong = expect_status(r, 400);
                   if (wrong.empty() && j["error"].get<std::string>().rfind("bad request: ", 0) != 0) wrong = r.body;
                   return wrong;
                 }});
  out.push_back({"GET", "GET /call HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
                 [](const vl_test::HttpReply& r, const Json&) { return expect_status(r, 501); }});
  return out;
}

Json parsed(const std::string& body) { return Json::parse(body, nullptr, /*allow_exceptions=*/false); }

class Load : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<vl_test::StartedEngine>(home_.path(), std::vector<std::string>{"--token", kToken});
    ASSERT_NE(engine_->port(), 0) << engine_->process().stderr_text();
    port_ = engine_->port();
    pid_ = engine_->process().pid();
    // The idle count: after one request has been served and its thread has ended.
    ASSERT_EQ(vl_test::call(port_, kToken, "poll").status, 200);
    std::this_thread::sleep_for(200ms);
    idle_threads_ = threads_of(pid_);
    ASSERT_GT(idle_threads_, 0);
  }

  vl_test::TempFolder home_;
  std::unique_ptr<vl_test::StartedEngine> engine_;
  int port_ = 0;
  std::int64_t pid_ = 0;
  int idle_threads_ = 0;
};

// The panel's polling beside everything else: one poll after another, each on a connection of
// its own; records every poll that was not answered 200 within two seconds.
class Poller {
 public:
  explicit Poller(int port)
      : thread_([this, port] {
          const std::string body = R"({"method": "poll", "args": []})";
          while (!stop_) {
            const auto start = Clock::now();
            vl_test::SendOptions options;
            options.timeout = 2s;
            vl_test::HttpReply r = vl_test::send_raw(port, post_head(body.size()) + body, options);
            ++polls_;
            if (r.status != 200 || Clock::now() - start > 2s) {
              std::lock_guard<std::mutex> hold(lock_);
              failures_.push_back(r.status_line.empty() ? "no answer" : r.status_line);
            }
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  ~Poller() { finish(); }
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int polls() const { return polls_; }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> hold(lock_);
    return failures_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> polls_{0};
  std::mutex lock_;
  std::vector<std::string> failures_;
  std::thread thread_;
};

TEST_F(Load, TwoHundredCallersBesideFourHundredSlowClients) {
  const std::string poll_body = R"({"method": "poll", "args": []})";
  const std::string poll_request = post_head(poll_body.size()) + poll_body;
  const std::size_t head_half = poll_request.find("X-VL-Token") + 5;
  const std::size_t body_half = poll_request.size() - poll_body.size() / 2;

  // 200 clients that stop in the middle of the head, 200 in the middle of the body.
  std::vector<std::unique_ptr<vl_test::HeldConnection>> half_heads, half_bodies;
  for (int i = 0; i < 200; ++i) {
    half_heads.push_back(std::make_unique<vl_test::HeldConnection>(port_));
    ASSERT_TRUE(half_heads.back()->send(poll_request.substr(0, head_half)));
    half_bodies.push_back(std::make_unique<vl_test::HeldConnection>(port_));
    ASSERT_TRUE(half_bodies.back()->send(poll_request.substr(0, body_half)));
  }
  const auto slow_since = Clock::now();

  Poller poller(port_);
  // 200 callers at once, each with one request of its own kind.
  const std::vector<Call> kinds = calls();
  std::vector<std::string> wrong(200);
  {
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> callers;
    for (int i = 0; i < 200; ++i) {
      callers.emplace_back([&, i] {
        const Call& c = kinds[static_cast<std::size_t>(i) % kinds.size()];
        ++ready;
        while (!go) std::this_thread::yield();
        vl_test::HttpReply r = vl_test::send_raw(port_, c.bytes);
        std::string problem = c.check(r, parsed(r.body));
        if (!problem.empty()) wrong[static_cast<std::size_t>(i)] = c.name + ": " + problem;
      });
    }
    while (ready < 200) std::this_thread::yield();
    go = true;
    for (auto& t : callers) t.join();
  }
  for (const auto& w : wrong) EXPECT_EQ(w, "");

  // The slow clients finish: every body that completes gets its answer; of the heads, half
  // complete and the other half are left for the engine to end at its head time-out with a 400.
  for (auto& c : half_bodies) ASSERT_TRUE(c->send(poll_request.substr(body_half)));
  for (std::size_t i = 0; i < half_heads.size(); i += 2)
    ASSERT_TRUE(half_heads[i]->send(poll_request.substr(head_half)));
  for (auto& c : half_bodies) {
    vl_test::HttpReply r = c->read_reply(10s);
    EXPECT_EQ(expect_status(r, 200), "") << r.raw;
  }
  for (std::size_t i = 0; i < half_heads.size(); i += 2) {
    vl_test::HttpReply r = half_heads[i]->read_reply(10s);
    EXPECT_EQ(expect_status(r, 200), "") << r.raw;
  }
  for (std::size_t i = 1; i < half_heads.size(); i += 2) {
    // Within the engine's head time-out (10 s from the connection) and a margin.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(slow_since + 20s - Clock::now());
    vl_test::HttpReply r = half_heads[i]->read_reply(std::max(left, std::chrono::milliseconds(100)));
    ASSERT_EQ(expect_status(r, 400), "") << r.raw;
    EXPECT_EQ(parsed(r.body)["error"].get<std::string>().rfind("bad request: ", 0), 0u) << r.body;
  }

  poller.finish();
  EXPECT_GT(poller.polls(), 10);
  EXPECT_EQ(poller.failures(), std::vector<std::string>{}) << "of " << poller.polls() << " polls";

  half_heads.clear();
  half_bodies.clear();
  EXPECT_EQ(wait_for_threads_at_most(pid_, idle_threads_), idle_threads_);
  EXPECT_EQ(vl_test::call(port_, kToken, "poll").status, 200);
}

// A connection that has sent nothing, or only part of its head, holds no thread of the engine:
// the engine has nothing to do for it until its head is complete.
TEST_F(Load, SilentConnectionsHoldNoThreadEach) {
  std::vector<std::unique_ptr<vl_test::HeldConnection>> silent;
  for (int i = 0; i < 300; ++i) {
    silent.push_back(std::make_unique<vl_test::HeldConnection>(port_));
    ASSERT_TRUE(silent.back()->connected());
    if (i % 2 == 1) {
      ASSERT_TRUE(silent.back()->send("POST /call HTTP/1.1\r\nX-VL-"));
    }
  }
  // Every connection has been accepted once a request sent after them is answered.
  ASSERT_EQ(vl_test::call(port_, kToken, "poll").status, 200);
  std::this_thread::sleep_for(300ms);
  const int holding = threads_of(pid_);
  EXPECT_LE(holding, idle_threads_ + 16) << "with 300 silent connections, idle " << idle_threads_;
  silent.clear();
  EXPECT_EQ(wait_for_threads_at_most(pid_, idle_threads_), idle_threads_);
}

}  // namespace

#endif  // __linux__
