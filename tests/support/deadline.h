// The one deadline of the tests' waits, apart from wait.h so that the test-support library,
// which the benchmarks and fuzz targets also link, can use it without GoogleTest.
#pragma once

#include <chrono>

namespace vl_test {

// How long a test waits for something before it fails rather than hangs. Generous, because the
// sanitizer builds and wine run several times slower; a healthy wait ends in milliseconds.
inline constexpr std::chrono::seconds TEST_WAIT{60};

}  // namespace vl_test
