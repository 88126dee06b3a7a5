// The limit on unfinished connections that the descriptors allow.

#include "engine/server_limits.h"

namespace vl_cep_engine {

std::size_t unfinished_limit_for(std::uint64_t descriptor_limit) {
  if (descriptor_limit == 0) return UNFINISHED_LIMIT;
  std::uint64_t share = descriptor_limit / 4 * 3;
  if (share < 1) share = 1;
  return share < UNFINISHED_LIMIT ? static_cast<std::size_t>(share) : UNFINISHED_LIMIT;
}

}  // namespace vl_cep_engine
