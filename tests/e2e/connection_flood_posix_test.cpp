// The engine under a flood of connections from a local process that holds no token: more
// silent connections, or whole heads that the engine refuses, than it may hold descriptors keep
// neither the panel's calls waiting nor cost the engine a thread each. The engine is started with a low descriptor limit
// (through prlimit, as a system with a small default would start it), and this test program
// opens the connections.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/resources.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using vl_test::ChildProcess;

const fs::path PRLIMIT = "/usr/bin/prlimit";

class ConnectionFlood : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(PRLIMIT)) GTEST_SKIP() << "prlimit is not installed";
    // This program holds every connection it opens, beyond what the engine may.
    if (auto limit = vl_platform::resources::raise_descriptor_limit(); limit != 0 && limit < 2000) {
      GTEST_SKIP() << "this program may open only " << limit << " descriptors";
    }
  }

  // Starts the engine with the soft and hard descriptor limits given, and waits for its port.
  void start(int soft, int hard) {
    std::vector<std::string> args = {"--nofile=" + std::to_string(soft) + ":" + std::to_string(hard), "--",
                                     vl_test::engine_program().string(), "--token", "t"};
    engine_ = std::make_unique<ChildProcess>(PRLIMIT, vl_test::engine_options(home_.path(), args));
    port_ = vl_test::read_ready_port(*engine_).value_or(0);
    ASSERT_NE(port_, 0) << engine_->stderr_text();
  }

  int descriptors() {
    int n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc/" + std::to_string(engine_->pid()) + "/fd", ec);
         !ec && it != fs::directory_iterator(); it.increment(ec)) {
      ++n;
    }
    return n;
  }

  int threads() {
    std::ifstream status("/proc/" + std::to_string(engine_->pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    }
    return -1;
  }

  std::vector<tcp::socket> open(int n, const std::string& first_bytes = "") {
    std::vector<tcp::socket> out;
    for (int i = 0; i < n; ++i) {
      tcp::socket s(io_);
      s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)));
      if (!first_bytes.empty()) asio::write(s, asio::buffer(first_bytes));
      s.non_blocking(true);
      out.push_back(std::move(s));
    }
    return out;
  }

  // A poll as the panel sends it, answered within `within` or not at all; answers its status
  // (0 when no answer came) and sets `took`.
  int timed_poll(std::chrono::steady_clock::duration& took, std::chrono::milliseconds within = 8s) {
    const std::string body = R"({"method": "poll", "args": []})";
    auto started = std::chrono::steady_clock::now();
    auto r = vl_test::send_raw(port_, "POST /call HTTP/1.0\r\nX-VL-Token: t\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body,
                               {.timeout = within});
    took = std::chrono::steady_clock::now() - started;
    return r.status;
  }

  vl_test::TempFolder home_;
  std::unique_ptr<ChildProcess> engine_;
  int port_ = 0;
  asio::io_context io_;
};

// True once the engine has closed `s` without an answer; false when it is still open after
// `within` (or an answer came).
bool closed_unanswered(tcp::socket& s, std::chrono::milliseconds within) {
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

TEST_F(ConnectionFlood, SilentConnectionsPastTheDescriptorLimitCostNoThreadAndThePanelIsAnswered) {
  // The engine raises its soft limit of 64 to the hard 256, and keeps a quarter of those free.
  start(64, 256);
  std::chrono::steady_clock::duration took{};
  ASSERT_EQ(timed_poll(took), 200);
  const int before = threads();
  ASSERT_GT(before, 0);

  std::vector<tcp::socket> silent = open(600);
  ASSERT_EQ(timed_poll(took), 200);
  EXPECT_LT(took, 4s);
  // The poll's own thread may still be ending.
  EXPECT_LE(threads(), before + 1);

  // The oldest were closed to make room; more stay open than the soft limit would have let in.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(closed_unanswered(silent[i], 2s)) << i;
  int open_now = 0;
  for (int i = 300; i < 600; ++i) open_now += closed_unanswered(silent[i], 0ms) ? 0 : 1;
  EXPECT_GT(open_now, 100);
  EXPECT_FALSE(closed_unanswered(silent[599], 0ms));
}

TEST_F(ConnectionFlood, WhenDescriptorsRunOutTheOldestSilentConnectionMakesRoom) {
  start(128, 128);
  std::chrono::steady_clock::duration took{};
  ASSERT_EQ(timed_poll(took), 200);
  // Requests whose heads came whole and whose bodies stall: each is served by a request thread
  // or waits for one, and holds its descriptor, so that the silent connections below run the
  // engine out of descriptors before they reach its limit of unfinished ones.
  std::vector<tcp::socket> stalled = open(60, "POST /call HTTP/1.0\r\nX-VL-Token: t\r\nContent-Length: 100\r\n\r\n{");
  std::vector<tcp::socket> silent = open(200);

  ASSERT_EQ(timed_poll(took), 200);
  EXPECT_LT(took, 4s);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(closed_unanswered(silent[i], 2s)) << i;
  EXPECT_FALSE(closed_unanswered(silent[199], 0ms));
  // The requests being served are never the ones closed.
  for (int i = 0; i < 60; ++i) EXPECT_FALSE(closed_unanswered(stalled[i], 0ms)) << i;
}

// Waits until `ready()` holds, for at most `within`.
TEST_F(ConnectionFlood, RefusedHeadsPastTheDescriptorLimitCostNoThreadAndThePanelIsAnswered) {
  start(64, 256);
  std::chrono::steady_clock::duration took{};
  ASSERT_EQ(timed_poll(took), 200);
  const int threads_before = threads();
  const int descriptors_before = descriptors();
  ASSERT_GT(threads_before, 0);

  // Whole heads that announce a body, never sent, and carry no token or a wrong one: each is
  // refused at once and its connection held open by this client, as a neighbour would.
  std::vector<tcp::socket> refused = open(500, "POST /call HTTP/1.0\r\nContent-Length: 100\r\n\r\n");
  std::vector<tcp::socket> wrong = open(500, "POST /call HTTP/1.0\r\nX-VL-Token: u\r\nContent-Length: 100\r\n\r\n");
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(timed_poll(took), 200) << i;
    EXPECT_LT(took, 1s) << i;
  }
  EXPECT_LE(threads(), threads_before + 1);

  // Every one of them was answered, the oldest closed to make room, the rest at the end of
  // their drain; then the engine holds what it held before.
  refused.insert(refused.end(), std::make_move_iterator(wrong.begin()), std::make_move_iterator(wrong.end()));
  for (std::size_t i = 0; i < refused.size(); ++i) {
    refused[i].non_blocking(false);
    std::string answer;
    boost::system::error_code ec;
    asio::read(refused[i], asio::dynamic_buffer(answer), ec);
    ASSERT_EQ(answer.rfind("HTTP/1.0 403 Forbidden\r\n", 0), 0u) << i << ": " << answer;
  }
  vl_test::wait_until([&] { return descriptors() <= descriptors_before; },
                      "the engine's descriptors to be back to " + std::to_string(descriptors_before), 20ms);
  vl_test::wait_until([&] { return threads() <= threads_before; },
                      "the engine's threads to be back to " + std::to_string(threads_before), 20ms);
}

}  // namespace
