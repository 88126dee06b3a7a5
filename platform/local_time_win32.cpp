#include "platform/local_time.h"

namespace vl_platform::local_time {

std::tm breakdown(std::time_t t) {
  std::tm out{};
  if (localtime_s(&out, &t) != 0) out = std::tm{};
  return out;
}

std::tm utc_breakdown(std::time_t t) {
  std::tm out{};
  if (gmtime_s(&out, &t) != 0) out = std::tm{};
  return out;
}

}  // namespace vl_platform::local_time
