// The status check and the probe: answered through /call or on the calling thread, carried out
// on the worker, with waits shortened for the tests.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "engine/api.h"
#include "engine/api_test_peer.h"
#include "engine/api_test_support.h"
#include "engine/call_handler.h"
#include "engine/errors.h"
#include "engine/wire.h"
#include "illustrator/connection.h"
#include "illustrator/error.h"
#include "platform/automation.h"
#include "tests/support/temp_folder.h"
#if !defined(_WIN32)
#include "standins/illustrator/testing.h"
#include "tests/support/wait.h"
#endif

namespace vl_cep_engine {
namespace {

using namespace std::chrono_literals;

class IllustratorRequestsTest : public ::testing::Test {
 protected:
  IllustratorRequestsTest()
      : api_(files(), seams()), idle_([] { return IdleClock::Clock::time_point{}; }), handler_(api_, method_table(), "tok", idle_) {
  }

  static ApiSeams seams() {
    ApiSeams s;
    // Long enough for an answer on a busy machine in a sanitizer build; the tests of the
    // time-outs shorten them.
    s.illustrator_waits.status = 10s;
    s.illustrator_waits.probe = 10s;
    return s;
  }
  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }

  // POSTs {"method": "illustrator_status"} and answers the wire form of the answer.
  std::string status_call() {
    PostRequest r;
    r.target = "/call";
    r.token = "tok";
    r.read_body = [] { return std::string(R"({"method": "illustrator_status"})"); };
    Answer a = handler_.handle(r);
    return std::to_string(a.status) + " " + to_wire(a.payload);
  }

  // Submits a user job that runs until `release` is fulfilled.
  std::shared_future<void> hold_worker_with_user_job(std::promise<void>& release, const std::string& label = "Clean Up") {
    api_.client().set_token(std::string("session"));
    auto released = release.get_future().share();
    EXPECT_EQ(to_wire(ApiTestPeer::submit(api_, label, [released] {
                released.wait();
                return Value();
              })),
              R"({"ok": true})");
    return released;
  }

  void wait_idle() { testing::wait_idle(api_); }

  vl_test::TempFolder dir_;
  Api api_;
  // Each test starts from a simulator that no earlier test has scripted, stopped or removed.
  testing::SimulatedIllustrator sim_{api_};
  IdleClock idle_;
  CallHandler handler_;
};

#if !defined(_WIN32)
// With the simulated Illustrator as the automation backend: present, absent and hanging.
using nlohmann::json;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;

TEST_F(IllustratorRequestsTest, StatusOfARunningIllustrator) {
  SceneFile scene(one_document({{{"id", 1}, {"kind", "rect"}, {"bounds", {0, 10, 10, 0}}}}, {1},
                               {{"version", "28.7.1"}}));
  EXPECT_EQ(status_call(),
            R"(200 {"result": {"connected": true, "version": "28.7.1", "documents": 1, "activeDocument": "Poster.ai", )"
            R"("selection": 1}})");
  // Not a user job: no line, no busy label, no finished record.
  EXPECT_EQ(to_wire(api_.poll()), R"({"lines": [], "busy": "", "done": null, "quote": null})");
}

TEST_F(IllustratorRequestsTest, StatusWithIllustratorAbsentGivesTheBridgesMessage) {
  json absent = one_document({});
  absent["application"]["installed"] = false;
  SceneFile scene(absent);
  EXPECT_EQ(status_call(), std::string(R"(200 {"result": {"connected": false, "error": ")") +
                               illustrator_com::CONNECT_FAILED_MESSAGE + "\"}}");
}

TEST_F(IllustratorRequestsTest, AHangingIllustratorIsReportedAndItsLateAnswerDropped) {
  SceneFile scene(one_document({}, json::array(),
                               {{"faults", {{{"member", "Documents"}, {"hang_seconds", 0.8}, {"times", 1}}}}}));
  ApiTestPeer::change_seams(api_, [](ApiSeams& s) { s.illustrator_waits.status = 300ms; });
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status_call(), R"(200 {"result": {"connected": false, "error": "Illustrator did not answer."}})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  // The late job still runs to its end; the worker then answers the next request.
  ApiTestPeer::change_seams(api_, [](ApiSeams& s) { s.illustrator_waits.status = 5s; });
  EXPECT_EQ(status_call(),
            R"(200 {"result": {"connected": true, "version": "28.0", "documents": 1, "activeDocument": "Poster.ai", )"
            R"("selection": 0}})");
}

TEST_F(IllustratorRequestsTest, AUserJobSubmittedWhileAStatusJobWaitsRunsAfterIt) {
  SceneFile scene(one_document({}, json::array(),
                               {{"faults", {{{"member", "Documents"}, {"hang_seconds", 0.5}, {"times", 1}}}}}));
  ApiTestPeer::change_seams(api_, [](ApiSeams& s) { s.illustrator_waits.status = 300ms; });
  auto status = std::async(std::launch::async, [this] { return status_call(); });
  // Give the worker the status job first.
  ASSERT_TRUE(vl_test::wait_until([] { return sim_illustrator::stats().calls > 0; }, "the status job to reach Illustrator"));
  api_.client().set_token(std::string("session"));
  std::atomic<std::int64_t> calls_seen{-1};
  ApiTestPeer::submit(api_, "Clean Up", [&] {
    calls_seen = sim_illustrator::stats().calls;
    return Value();
  });
  status.get();
  wait_idle();
  // Documents, its Count, Version, ActiveDocument, Name and Selection were all answered first.
  EXPECT_GE(calls_seen.load(), 6);
}
#endif

TEST_F(IllustratorRequestsTest, StatusBehindAUserJobAnswersBusyAtOnceAndAsksNothing) {
#if !defined(_WIN32)
  SceneFile scene(one_document({}));
#endif
  std::promise<void> release;
  hold_worker_with_user_job(release);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(status_call(), R"(200 {"result": {"connected": true, "busy": true}})");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 250ms);
  release.set_value();
  wait_idle();
  // A queued status job would run now; there is none, so Illustrator was never started.
  EXPECT_EQ(to_wire(ApiTestPeer::probe(api_, [] { return Value("after"); })), R"("after")");
#if !defined(_WIN32)
  EXPECT_EQ(sim_illustrator::stats().launches, 0);
#endif
}

#if !defined(_WIN32)
// Without a reachable Illustrator the bridge's connect message is the answer. Off Windows only:
// under COM the outcome depends on what other test programs left registered in the shared
// prefix (a class registered without a running server makes activation wait for the system's
// own time-out); the COM connect failure itself is covered by the automation seam's tests.
TEST_F(IllustratorRequestsTest, StatusAnswersNotConnectedWhenTheBridgeFails) {
  sim_illustrator::reset();
  Value answer = api_.illustrator_status();
  EXPECT_EQ(answer["connected"], false);
  EXPECT_EQ(answer["error"], illustrator_com::CONNECT_FAILED_MESSAGE);
}
#endif

TEST_F(IllustratorRequestsTest, ProbeRunsItsOperationOnThePreparedWorkerThread) {
  std::thread::id caller = std::this_thread::get_id();
  Value answer = ApiTestPeer::probe(api_, [caller] {
    Value r;
    r["elsewhere"] = std::this_thread::get_id() != caller;
    r["prepared"] = vl_platform::automation::thread_prepared();
    return Value(r);
  });
  EXPECT_EQ(to_wire(answer), R"({"elsewhere": true, "prepared": true})");
  EXPECT_TRUE(ApiTestPeer::probe(api_, [] { return Value(); }).is_null());
  EXPECT_EQ(to_wire(api_.poll()), R"({"lines": [], "busy": "", "done": null, "quote": null})");
}

TEST_F(IllustratorRequestsTest, ProbeHandsTheOperationsFailureToTheRequestThread) {
  try {
    ApiTestPeer::probe(api_, []() -> Value { throw illustrator_com::IllustratorError("Nothing selected."); });
    FAIL() << "no failure";
  } catch (const illustrator_com::IllustratorError& e) {
    EXPECT_STREQ(e.what(), "Nothing selected.");
  }
  EXPECT_THROW(ApiTestPeer::probe(api_, []() -> Value { throw std::out_of_range("index"); }), std::out_of_range);
}

TEST_F(IllustratorRequestsTest, ProbeIsRefusedBehindAUserJobAndQueuesNothing) {
  std::promise<void> release;
  hold_worker_with_user_job(release, "Remove Background");
  std::atomic<bool> ran{false};
  try {
    ApiTestPeer::probe(api_, [&] {
      ran = true;
      return Value();
    });
    FAIL() << "no refusal";
  } catch (const RequestRefused& e) {
    EXPECT_STREQ(e.what(), "Remove Background is still running.");
  }
  release.set_value();
  wait_idle();
  EXPECT_EQ(to_wire(ApiTestPeer::probe(api_, [] { return Value(1); })), "1");
  EXPECT_FALSE(ran.load());
}

TEST_F(IllustratorRequestsTest, AProbeThatTimedOutStillRunsBeforeTheNextUserJob) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> order{0};
  std::atomic<int> probe_ran_at{0}, user_ran_at{0};
  try {
    ApiTestPeer::probe(api_, 
        [&, released] {
          released.wait();
          probe_ran_at = ++order;
          return Value();
        },
        50ms);
    FAIL() << "no time-out";
  } catch (const RequestRefused& e) {
    EXPECT_STREQ(e.what(), "Illustrator did not answer in time.");
  }
  api_.client().set_token(std::string("session"));
  ApiTestPeer::submit(api_, "Clean Up", [&] {
    user_ran_at = ++order;
    return Value();
  });
  release.set_value();
  wait_idle();
  EXPECT_EQ(probe_ran_at.load(), 1);
  EXPECT_EQ(user_ran_at.load(), 2);
}

}  // namespace
}  // namespace vl_cep_engine
