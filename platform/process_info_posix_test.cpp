#include "platform/process_info.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

TEST(ProcessInfo, ChildThatEndedIsGoneEvenBeforeItIsReaped) {
  pid_t child = fork();
  if (child == 0) {
    pause();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(vl_platform::process_info::is_alive(child));
  kill(child, SIGKILL);
  // Wait for the exit without reaping, so the child stays a zombie.
  siginfo_t info{};
  waitid(P_PID, child, &info, WEXITED | WNOWAIT);
  EXPECT_FALSE(vl_platform::process_info::is_alive(child));
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_FALSE(vl_platform::process_info::is_alive(child));
}

}  // namespace
