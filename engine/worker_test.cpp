#include "engine/worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace vl_cep_engine {
namespace {

using namespace std::chrono_literals;

TEST(WorkerTest, RunsJobsOneAtATimeInArrivalOrderOnItsOwnThread) {
  std::vector<std::string> ran;  // written by the worker thread only
  std::vector<std::thread::id> threads;
  std::promise<void> all_ran;
  {
    Worker worker([&](Job& job) {
      ran.push_back(job.label);
      threads.push_back(std::this_thread::get_id());
      if (job.body) job.body();
    });
    std::promise<void> release;
    auto released = release.get_future().share();
    worker.enqueue(Job{"a", [released]() -> Value {
                         released.wait();
                         return Value();
                       }});
    worker.enqueue(Job{"b", nullptr});
    worker.enqueue(Job{"c", [&all_ran]() -> Value {
                         all_ran.set_value();
                         return Value();
                       }});
    release.set_value();
    ASSERT_TRUE(vl_test::wait_ready(all_ran.get_future(), "the last job to run"));
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  EXPECT_EQ(threads[0], threads[1]);
  EXPECT_EQ(threads[1], threads[2]);
}

TEST(WorkerTest, EndingWaitsForTheRunningJobAndDropsTheQueuedOnes) {
  std::vector<std::string> ran;
  std::promise<void> started;
  std::promise<void> release;
  auto released = release.get_future().share();
  auto worker = std::make_unique<Worker>([&](Job& job) {
    ran.push_back(job.label);
    if (job.body) job.body();
  });
  worker->enqueue(Job{"running", [&started, released]() -> Value {
                        started.set_value();
                        released.wait();
                        return Value();
                      }});
  worker->enqueue(Job{"queued", nullptr});
  ASSERT_TRUE(vl_test::wait_ready(started.get_future(), "the first job to start"));
  // The ending begins while the first job still runs: it cannot end before the job does, and
  // the queued job is dropped by the time the running one is let go.
  auto ended = std::async(std::launch::async, [&worker] { worker.reset(); });
  EXPECT_EQ(ended.wait_for(100ms), std::future_status::timeout);
  release.set_value();
  ASSERT_TRUE(vl_test::wait_ready(ended, "the worker to end"));
  EXPECT_EQ(ran, (std::vector<std::string>{"running"}));
}

}  // namespace
}  // namespace vl_cep_engine
