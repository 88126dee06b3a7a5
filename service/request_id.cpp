#include "service/request_id.h"

#include <array>
#include <cstdint>
#include <random>

#include "platform/mutex.h"
#include "platform/thread_annotations.h"
#include "text/ascii.h"

namespace vl_client {
namespace {

// std::random_device reads the operating system's random source (getrandom on Linux,
// RtlGenRandom through rand_s on Windows); one shared device, drawn from under a lock.
struct RandomSource {
  vl_platform::Mutex lock;
  std::random_device device VL_GUARDED_BY(lock);
};

}  // namespace

std::string new_request_id() {
  static RandomSource source;
  std::array<std::uint8_t, 16> b{};
  {
    vl_platform::MutexLock hold(source.lock);
    for (std::size_t i = 0; i < b.size(); i += 4) {
      std::uint32_t r = source.device();
      for (std::size_t k = 0; k < 4; ++k) b[i + k] = static_cast<std::uint8_t>(r >> (8 * k));
    }
  }
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // the RFC 4122 variant
  std::string out;
  out.reserve(32);
  for (std::uint8_t x : b) vl_text::put_hex(out, x, 2);
  return out;
}

}  // namespace vl_client
