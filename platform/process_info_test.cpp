#include "platform/process_info.h"

#include <gtest/gtest.h>

namespace {

using vl_platform::process_info::is_alive;
using vl_platform::process_info::own_pid;

TEST(ProcessInfo, OwnProcessIsAliveAndAbsentOnesAreNot) {
  EXPECT_GT(own_pid(), 0);
  EXPECT_TRUE(is_alive(own_pid()));
  EXPECT_FALSE(is_alive(0));
  EXPECT_FALSE(is_alive(-5));
  EXPECT_FALSE(is_alive(0x7FFFFFF0));
}

}  // namespace
