// The engine's resident memory once it is idle again after large request bodies and after floods
// of connections: it gives the memory back to the system instead of keeping it for later.

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/resources.h"
#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

namespace {

// Under AddressSanitizer the engine's memory comes from the sanitizer's own allocator, which
// holds freed blocks in quarantine and ignores the C library's settings: what this test
// measures does not exist there.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool C_LIBRARY_ALLOCATOR = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool C_LIBRARY_ALLOCATOR = false;
#else
constexpr bool C_LIBRARY_ALLOCATOR = true;
#endif
#else
constexpr bool C_LIBRARY_ALLOCATOR = true;
#endif

// Under ThreadSanitizer the C library's heaps serve the engine, but the sanitizer keeps its own
// per-thread caches and shadow memory for every block, which grow with the threads and
// connections of a flood and are not given back.
#if defined(__SANITIZE_THREAD__)
constexpr bool THREAD_SANITIZER = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool THREAD_SANITIZER = true;
#else
constexpr bool THREAD_SANITIZER = false;
#endif
#else
constexpr bool THREAD_SANITIZER = false;
#endif

long resident_kib(std::int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(IdleMemory, LargeBodiesLeaveNothingBehindOnceAnswered) {
  if (!C_LIBRARY_ALLOCATOR) GTEST_SKIP() << "the engine runs on AddressSanitizer's allocator";
  vl_test::TempFolder home;
  vl_test::StartedEngine engine(home.path(), {"--token", "t"});
  ASSERT_NE(engine.port(), 0) << engine.process().stderr_text();
  ASSERT_EQ(vl_test::call(engine.port(), "t", "poll").status, 200);
  const long before = resident_kib(engine.process().pid());
  ASSERT_GT(before, 0);

  // Bodies of 24 MiB, read whole and refused as not JSON. Below 32 MiB, glibc by itself would
  // serve the second and third from a heap and keep that heap's pages once they are freed.
  const std::string body(24 * 1024 * 1024, 'x');
  for (int i = 0; i < 3; ++i) {
    auto r = vl_test::post(engine.port(), "t", body);
    ASSERT_EQ(r.status, 400) << r.body;
  }
  // Each body is freed before its answer is written.
  const long after = resident_kib(engine.process().pid());
  EXPECT_LT(after - before, 8 * 1024) << "before " << before << " KiB, after " << after << " KiB";
}

TEST(IdleMemory, AFloodOfConnectionsLeavesLittleBehindOnceOver) {
  if (!C_LIBRARY_ALLOCATOR) GTEST_SKIP() << "the engine runs on AddressSanitizer's allocator";
  if (THREAD_SANITIZER) GTEST_SKIP() << "ThreadSanitizer's own memory grows with the flood";
  constexpr int CONNECTIONS = 2000;
  if (auto limit = vl_platform::resources::raise_descriptor_limit(); limit != 0 && limit < CONNECTIONS + 200) {
    GTEST_SKIP() << "this program may open only " << limit << " descriptors";
  }
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string first_bytes;
  };
  const Case cases[] = {
      {"silent", ""},
      {"slowloris", "POST /call HTTP/1.0\r\nX-"},
      {"refused heads", "POST /call HTTP/1.0\r\nContent-Length: 100\r\n\r\n"},
  };
  for (const Case& c : cases) {
    vl_test::TempFolder home;
    vl_test::StartedEngine engine(home.path(), {"--token", "t"});
    ASSERT_NE(engine.port(), 0) << engine.process().stderr_text();
    for (int i = 0; i < 20; ++i) ASSERT_EQ(vl_test::call(engine.port(), "t", "poll").status, 200);
    std::this_thread::sleep_for(500ms);
    const long idle = resident_kib(engine.process().pid());
    ASSERT_GT(idle, 0);

    {
      asio::io_context io;
      std::vector<tcp::socket> held;
      for (int i = 0; i < CONNECTIONS; ++i) {
        tcp::socket s(io);
        s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(engine.port())));
        if (!c.first_bytes.empty()) asio::write(s, asio::buffer(c.first_bytes));
        held.push_back(std::move(s));
      }
      std::this_thread::sleep_for(1s);
      ASSERT_EQ(vl_test::call(engine.port(), "t", "poll").status, 200) << c.name;
    }  // all closed here

    long now = 0;
    auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
      std::this_thread::sleep_for(200ms);
      now = resident_kib(engine.process().pid());
    } while (now * 2 > idle * 3 && std::chrono::steady_clock::now() < deadline);
    EXPECT_LE(now * 2, idle * 3) << c.name << ": idle " << idle << " KiB, after the flood " << now << " KiB";
  }
}

}  // namespace
