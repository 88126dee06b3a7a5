// The Api core: submitting user jobs, the worker's outcome records, progress lines and poll.

#include "engine/api.h"
#include "engine/api_test_peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/api_test_support.h"
#include "engine/errors.h"
#include "engine/wire.h"
#include "illustrator/error.h"
#include "service/error.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "upscaler/error.h"

namespace vl_cep_engine {
namespace {

using namespace std::chrono_literals;

class ApiTest : public ::testing::Test {
 protected:
  ApiTest() : api_(files()) {}

  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }
  void sign_in() { api_.client().set_token(std::string("session")); }

  // Waits until no user job is queued or running.
  void wait_idle() { testing::wait_idle(api_); }
  std::string log_text() { return vl_test::read_file(dir_.path() / "VelloraIllustratorCEP" / "engine.log"); }

  vl_test::TempFolder dir_;
  Api api_;
};

TEST_F(ApiTest, FreshPollIsEmpty) {
  EXPECT_EQ(to_wire(api_.poll()), R"({"lines": [], "busy": "", "done": null, "quote": null})");
}

TEST_F(ApiTest, SubmitNeedsASessionAndChangesNothingWithout) {
  EXPECT_THROW(ApiTestPeer::submit(api_, "Upscale", [] { return Value(); }), SignInRequired);
  api_.client().set_token(std::string());
  EXPECT_THROW(ApiTestPeer::submit(api_, "Upscale", [] { return Value(); }), SignInRequired);
  EXPECT_EQ(to_wire(api_.poll()), R"({"lines": [], "busy": "", "done": null, "quote": null})");
}

TEST_F(ApiTest, AJobRunsToItsDoneRecordAndASecondIsRefusedMeanwhile) {
  sign_in();
  std::promise<void> release;
  auto released = release.get_future().share();
  Value answer = ApiTestPeer::submit(api_, "Clean Up", [this, released] {
    ApiTestPeer::say(api_, "Running the action\xE2\x80\xA6");
    released.wait();
    Value r;
    r["layers"] = 0;
    r["files"] = Value::array({"a.png"});
    r["account"] = nullptr;
    return Value(r);
  });
  EXPECT_EQ(to_wire(answer), R"({"ok": true})");

  // The queued line comes first; the busy label shows while the job runs.
  Value first = api_.poll();
  EXPECT_EQ(first["lines"][0], "\xE2\x86\x92 Clean Up");
  EXPECT_EQ(first["busy"], "Clean Up");
  EXPECT_TRUE(first["done"].is_null());

  Value refused = ApiTestPeer::submit(api_, "Vectorize", [] { return Value(); });
  EXPECT_EQ(to_wire(refused), R"({"ok": false, "message": "Clean Up is still running."})");
  EXPECT_EQ(api_._busy_label(), "Clean Up");

  release.set_value();
  wait_idle();
  Value last = api_.poll();
  EXPECT_EQ(to_wire(last["done"]), R"({"ok": true, "layers": 0, "files": ["a.png"], "account": null})");
  EXPECT_EQ(last["busy"], "");
  // Every line was handed out once: the second poll repeats none of the first's.
  for (const auto& line : last["lines"]) EXPECT_NE(line, "\xE2\x86\x92 Clean Up");
  EXPECT_EQ(to_wire(api_.poll()["lines"]), "[]");

  // After the job, the next submission is accepted.
  EXPECT_EQ(to_wire(ApiTestPeer::submit(api_, "Vectorize", [] { return Value(); })), R"({"ok": true})");
  wait_idle();
  EXPECT_EQ(to_wire(api_.poll()["done"]), R"({"ok": true})");
}

TEST_F(ApiTest, FailuresBecomeDoneRecordsAndOnlyForeignOnesAreLogged) {
  sign_in();
  struct Case {
    std::function<Value()> body;
    std::string error;
    bool logged;
  };
  const Case cases[] = {
      {[]() -> Value { throw illustrator_com::IllustratorError("Open a document first."); },
       "Open a document first.", false},
      {[]() -> Value { throw vl_client::VLError("Not enough credits."); }, "Not enough credits.", false},
      {[]() -> Value { throw local_upscale::LocalUpscaleError("The GPU ran out of memory."); },
       "The GPU ran out of memory.", false},
      {[]() -> Value { throw std::runtime_error("undecodable result"); },
       "runtime_error: undecodable result", true},
      {[]() -> Value { throw 7; }, "int: ", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string label = "Job " + std::to_string(++n);
    std::string log_before = log_text();
    ASSERT_EQ(ApiTestPeer::submit(api_, label, c.body)["ok"], true);
    wait_idle();
    Value record = api_.poll();
    EXPECT_EQ(to_wire(record["done"]), to_wire(Value({{"ok", false}, {"error", c.error}})));
    EXPECT_EQ(record["lines"].back(), "Failed: " + c.error);
    std::string added = log_text().substr(log_before.size());
    if (c.logged) {
      EXPECT_NE(added.find("  " + label + " crashed:\r\n" + c.error), std::string::npos) << added;
    } else {
      EXPECT_EQ(added, "");
    }
  }
}

TEST_F(ApiTest, ANewSubmissionDropsTheLastJobsLinesAndRecord) {
  sign_in();
  ApiTestPeer::submit(api_, "First", [this] {
    ApiTestPeer::say(api_, "unpolled");
    return Value();
  });
  wait_idle();
  std::promise<void> release;
  auto released = release.get_future().share();
  ApiTestPeer::submit(api_, "Second", [released] {
    released.wait();
    return Value();
  });
  Value record = api_.poll();
  EXPECT_EQ(to_wire(record["lines"]), R"(["\u2192 Second"])");
  EXPECT_TRUE(record["done"].is_null());
  // clear_done while the job runs does not stop its outcome from arriving.
  EXPECT_EQ(to_wire(api_.clear_done()), R"({"ok": true})");
  release.set_value();
  wait_idle();
  EXPECT_EQ(api_.poll()["done"]["ok"], true);
  api_.clear_done();
  EXPECT_TRUE(api_.poll()["done"].is_null());
}

TEST_F(ApiTest, IllustratorRequestsShareTheQueueButLeaveTheStateAlone) {
  sign_in();
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> order{0};
  int probe_at = -1, job_at = -1;
  ApiTestPeer::enqueue(api_, Job{"probe", [&, released]() -> Value {
                      released.wait();
                      probe_at = order++;
                      throw std::runtime_error("discarded");
                    },
                    Job::Kind::illustrator_request});
  ApiTestPeer::submit(api_, "Upscale", [&] {
    job_at = order++;
    return Value();
  });
  EXPECT_EQ(api_._busy_label(), "Upscale");
  release.set_value();
  wait_idle();
  EXPECT_EQ(probe_at, 0);
  EXPECT_EQ(job_at, 1);
  EXPECT_EQ(to_wire(api_.poll()), R"({"lines": ["\u2192 Upscale"], "busy": "", "done": {"ok": true}, "quote": null})");
  EXPECT_EQ(log_text(), "");
}

TEST_F(ApiTest, OfSimultaneousSubmissionsExactlyOneIsAccepted) {
  sign_in();
  std::promise<void> release;
  auto released = release.get_future().share();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ++ready;
      // Yields rather than sleeps between looks, so that the threads submit as nearly at once
      // as they can.
      vl_test::wait_until(
          [&ready] {
            std::this_thread::yield();
            return ready.load() == kThreads;
          },
          "every thread to be ready", std::chrono::milliseconds(0));
      Value answer = ApiTestPeer::submit(api_, "Job " + std::to_string(i), [released] {
        released.wait();
        return Value();
      });
      if (answer["ok"] == true) {
        ++accepted;
      } else {
        EXPECT_EQ(answer["message"], api_._busy_label() + " is still running.");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 1);
  release.set_value();
  wait_idle();
}

}  // namespace
}  // namespace vl_cep_engine
