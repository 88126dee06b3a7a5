// Reading while memory runs out: every allocation from the n-th on fails, for every n a whole
// read needs. Each read must either finish or fail with std::bad_alloc; a failure that reached a
// destructor would end this program instead.
//
// This program's operator new is replaced for that purpose; it allocates as usual while no limit
// is set.

#include "json/read.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// Allocations still allowed; -1 for no limit. Once it reaches 0 every allocation fails.
std::atomic<long> allocations_left{-1};

}  // namespace

void* operator new(std::size_t size) {
  long left = allocations_left.load();
  while (left > 0 && !allocations_left.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 0) throw std::bad_alloc();
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace vl_json {
namespace {

// Lists and objects nested a few levels, long and short texts, and an object large enough for
// its keys to be indexed.
std::string body() {
  std::string text = R"({"layers": [)";
  for (int i = 0; i < 6; ++i) {
    if (i) text += ", ";
    text += R"({"name": "a layer name longer than sixteen", "box": {"x": 0.5, "y": [1, 2, {"z": "\ud83d"}]}})";
  }
  text += "]";
  for (int i = 0; i < 20; ++i) text += ", \"key number " + std::to_string(i) + "\": [\"v\", {}]";
  return text + "}";
}

TEST(ReadJsonOutOfMemory, EveryReadFinishesOrFailsWithBadAlloc) {
  const std::string text = body();
  const Value whole = read_json(text, Rules::lenient);
  constexpr long kPlenty = 1'000'000;
  allocations_left = kPlenty;
  Value counted = read_json(text, Rules::lenient);
  const long needed = kPlenty - allocations_left.exchange(-1);
  ASSERT_GT(needed, 50);

  {
    const Rules rules = Rules::lenient;
    for (long n = 0; n <= needed; ++n) {
      bool finished = false;
      Value v;
      allocations_left = n;
      try {
        v = read_json(text, rules);
        finished = true;
      } catch (const std::bad_alloc&) {
      }
      allocations_left = -1;
      EXPECT_EQ(finished, n == needed) << n;
      if (finished) EXPECT_EQ(v, whole);
    }
  }
}

}  // namespace
}  // namespace vl_json
