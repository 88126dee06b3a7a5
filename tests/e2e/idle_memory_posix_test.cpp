// The engine's resident memory once it is idle again after large request bodies: it gives the
// memory of each large block back to the system instead of keeping it for later.

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "tests/support/engine_process.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

namespace {

long resident_kib(std::int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

TEST(IdleMemory, LargeBodiesLeaveNothingBehindOnceAnswered) {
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

}  // namespace
