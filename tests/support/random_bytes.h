// Bytes that look like nothing in particular, the same for the same seed on every run.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace vl_test {

// `n` bytes drawn from a Mersenne Twister seeded with `seed`.
inline std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

}  // namespace vl_test
