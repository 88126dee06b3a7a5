#include "engine/server_limits.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace vl_cep_engine {
namespace {

TEST(ServerLimitsFor, UnfinishedConnectionsLeaveAQuarterOfTheDescriptorsFree) {
  const std::pair<std::uint64_t, std::size_t> cases[] = {
      {0, UNFINISHED_LIMIT}, {1, 1}, {256, 192}, {1024, 768}, {1'048'576, UNFINISHED_LIMIT}};
  for (auto [descriptors, limit] : cases) EXPECT_EQ(unfinished_limit_for(descriptors), limit) << descriptors;
}

}  // namespace
}  // namespace vl_cep_engine
