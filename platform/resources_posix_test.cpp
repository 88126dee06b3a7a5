#include "platform/resources.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

TEST(Resources, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  struct rlimit before {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max <= 64) GTEST_SKIP() << "no finite hard limit above 64";
  struct rlimit lowered = before;
  lowered.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

  EXPECT_EQ(vl_platform::resources::raise_descriptor_limit(), before.rlim_max);
  struct rlimit after {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // Already at the hard limit: nothing changes.
  EXPECT_EQ(vl_platform::resources::raise_descriptor_limit(), before.rlim_max);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
