// Generation jobs against the stand-in service: the submit and its retries, the wait with its
// limits and passing failures, the payload, acknowledgements and results given as URLs.

#include "service/client.h"
#include "service/data_url.h"
#include "service/integration/standin.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vl_client::testing {
namespace {

struct JobRun {
  Tenant tenant;
  FakeClock clock;
  std::unique_ptr<VelloraClient> client;
  TempFolder dir;
  std::filesystem::path image;
  std::vector<std::string> lines;

  explicit JobRun(std::size_t image_bytes = 3000) {
    client = tenant.signed_in_client(&clock);
    image = dir / "capture.png";
    write_file(image, random_bytes(image_bytes, 9));
  }
  RunOptions options(std::string tool_id = "") {
    RunOptions o;
    o.tool_id = std::move(tool_id);
    o.on_status = [this](const std::string& line) { lines.push_back(line); };
    return o;
  }
  JobPayload run(std::string tool_id = "") { return client->run_action(image, "a prompt", "cleanup", options(std::move(tool_id))); }
  VLError run_fails(std::string tool_id = "") {
    try {
      run(std::move(tool_id));
    } catch (const VLError& e) {
      return e;
    }
    ADD_FAILURE() << "the run did not fail";
    return VLError("none");
  }
  std::vector<Value> polls() {
    std::vector<Value> out;
    for (const Value& r : tenant.requests()) {
      if (r["path"].get<std::string>().rfind("/api/generate-job/", 0) == 0) out.push_back(r);
    }
    return out;
  }
};

TEST(RunAction, SendsTheRequestOnceBuilt) {
  JobRun r;
  r.tenant.job({{"mode", "immediate"}});
  RunOptions o = r.options("tool-x");
  o.provider = "prov";
  o.model = "m1";
  o.options = {{"scale", 2}, {"keep", true}};
  JobPayload p = r.client->run_action(r.image, "Make it clean", "cleanup", o);
  auto submits = r.tenant.requests_to("/api/generate-job");
  ASSERT_EQ(submits.size(), 1u);
  std::string body = r.tenant.body_of(submits[0]);
  Value sent = Value::parse(body);
  std::vector<std::string> keys;
  for (auto it = sent.begin(); it != sent.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"requestId", "imageBase64", "prompt", "operationType", "options",
                                             "provider", "model", "toolId"}));
  EXPECT_EQ(sent["imageBase64"], encode_image(r.image));
  EXPECT_EQ(sent["prompt"], "Make it clean");
  EXPECT_EQ(sent["operationType"], "cleanup");
  EXPECT_EQ(sent["options"], o.options);
  EXPECT_EQ(sent["provider"], "prov");
  EXPECT_EQ(sent["model"], "m1");
  EXPECT_EQ(sent["toolId"], "tool-x");
  EXPECT_EQ(sent["requestId"].get<std::string>().size(), 32u);
  EXPECT_EQ(submits[0]["headers"]["x-auth-token"], *r.client->token());
  // The fast path: no poll and no line after the upload.
  EXPECT_EQ(p.result, encode_image(r.image));
  EXPECT_TRUE(r.polls().empty());
  EXPECT_EQ(r.lines, std::vector<std::string>{"Uploading artwork…"});
  EXPECT_TRUE(r.clock.sleeps.empty());
}

TEST(RunAction, SendsEmptyDefaultsForAbsentArguments) {
  JobRun r;
  r.tenant.job({{"mode", "immediate"}});
  r.client->run_action(r.image, "", "bg-remove");
  Value sent = Value::parse(r.tenant.body_of(r.tenant.requests_to("/api/generate-job")[0]));
  EXPECT_EQ(sent["options"], Value::object());
  EXPECT_EQ(sent["provider"], "");
  EXPECT_EQ(sent["model"], "");
  EXPECT_EQ(sent["toolId"], "");
}

TEST(RunAction, AnUnreadableImageFailsBeforeAnythingIsSent) {
  JobRun r;
  EXPECT_THROW(r.client->run_action(r.dir / "missing.png", "p", "op"), std::filesystem::filesystem_error);
  EXPECT_TRUE(r.tenant.requests().empty());
}

TEST(RunAction, PollsUntilTheJobCompletes) {
  JobRun r;
  r.tenant.job({{"polls", 2}, {"layers", Value::array()}, {"result", "echo"}, {"recoveryId", "rec-7"},
                {"quote", {{"cr", 3}}}, {"resultType", "image"}});
  JobPayload p = r.run();
  EXPECT_EQ(p.result, encode_image(r.image));
  EXPECT_EQ(p.recovery_id, "rec-7");
  EXPECT_EQ(p.result_type, "image");
  EXPECT_EQ(p.quote, Value({{"cr", 3}}));
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Uploading artwork…", "Processing… 0:02", "Processing… 0:05",
                                                "Completed… 0:07"}));
  EXPECT_EQ(r.clock.sleeps, (std::vector<double>{2.5, 2.5, 2.5}));
  EXPECT_EQ(r.polls().size(), 3u);
}

TEST(RunAction, AnEmptyLayerListOnTheSubmitGoesOnToPolling) {
  JobRun r;
  r.tenant.job({{"submitAnswer", {{"status", 200}, {"body", {{"layers", Value::array()}, {"jobId", "job-e"}}}}},
                {"jobId", "job-e"}, {"polls", 0}});
  r.run();
  EXPECT_EQ(r.polls().size(), 1u);
}

TEST(RunAction, ANumericJobIdIsPolledUnderItsDecimalText) {
  JobRun r;
  r.tenant.job({{"jobId", 12345}, {"polls", 0}});
  r.run();
  ASSERT_EQ(r.polls().size(), 1u);
  EXPECT_EQ(r.polls()[0]["path"], "/api/generate-job/12345");
}

TEST(RunAction, ASubmitWithoutResultOrJobIdFails) {
  for (const Value& answer : {Value({{"status", 200}, {"body", {{"ok", true}}}}),
                             Value({{"status", 200}, {"body", "<html>hello</html>"}}),
                             Value({{"status", 200}, {"body", {{"jobId", ""}, {"layers", Value::array()}}}})}) {
    JobRun r;
    r.tenant.job({{"submitAnswer", answer}});
    VLError e = r.run_fails();
    EXPECT_STREQ(e.what(), "The server accepted the job but returned no job id.");
    EXPECT_EQ(e.status(), 0);
  }
}

// Three dropped connections: two retries with their lines and back-offs, the same request
// each time, then the third failure unchanged.
TEST(RunAction, RetriesADroppedSubmitWithTheSameRequest) {
  JobRun r;
  r.tenant.fault({{"method", "POST"}, {"path", "/api/generate-job"}, {"action", "drop"}, {"times", 3}});
  VLError e = r.run_fails();
  EXPECT_TRUE(e.connection());
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(std::string(e.what()).rfind("Could not reach " + r.tenant.base_url() + ": ", 0), 0u) << e.what();
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Uploading artwork…", "Connection dropped, retrying (1/2)…",
                                                "Connection dropped, retrying (2/2)…"}));
  EXPECT_EQ(r.clock.sleeps, (std::vector<double>{1.5, 3.0}));
  auto submits = r.tenant.requests_to("/api/generate-job");
  ASSERT_EQ(submits.size(), 3u);
  std::string first = r.tenant.body_of(submits[0]);
  EXPECT_EQ(r.tenant.body_of(submits[1]), first);
  EXPECT_EQ(r.tenant.body_of(submits[2]), first);
  // Every attempt came on a connection of its own.
  EXPECT_NE(submits[0]["conn"], submits[1]["conn"]);
  EXPECT_NE(submits[1]["conn"], submits[2]["conn"]);
}

// The first answer is lost after the service took the job, the second attempt is cut short:
// the third, with the same request id, finds the job already made and is not charged again.
TEST(RunAction, ASubmitThatGetsThroughOnTheThirdAttemptRunsOnce) {
  JobRun r;
  r.tenant.fault({{"method", "POST"}, {"path", "/api/generate-job"}, {"action", "drop-after"}, {"times", 1}});
  r.tenant.fault({{"method", "POST"}, {"path", "/api/generate-job"}, {"action", "drop-during"}, {"times", 1}});
  r.tenant.job({{"polls", 0}});
  r.run();
  Value state = r.tenant.state();
  ASSERT_EQ(state["submissions"].size(), 1u);
  EXPECT_EQ(state["submissions"].begin().value(), 2);  // the cut-short attempt never reached it
  EXPECT_EQ(state["jobs"].size(), 1u);
  EXPECT_EQ(state["accounts"]["designer@example.test"]["credits"], 99);  // charged once
}

TEST(RunAction, ErrorAnswersAndReadTimeOutsOfTheSubmitAreNotRetried) {
  {
    JobRun r;
    r.tenant.fault({{"path", "/api/generate-job"}, {"status", 500}, {"body", {{"error", "Busy."}}}});
    VLError e = r.run_fails();
    EXPECT_STREQ(e.what(), "Busy.");
    EXPECT_EQ(e.status(), 500);
    EXPECT_EQ(r.tenant.requests_to("/api/generate-job").size(), 1u);
  }
  {
    Tenant t;
    FakeClock clock;
    ClientSettings s = t.settings(&clock);
    s.timeouts.submit = 0.5;
    t.add_account("slow@example.test", "pw");
    VelloraClient c(t.base_url(), s);
    c.set_token(t.session_token("slow@example.test"));
    c.sync();  // the submit reuses this connection: only its wait for the answer is timed
    t.fault({{"path", "/api/generate-job"}, {"action", "delay"}, {"delayMs", 2000}});
    TempFolder dir;
    write_file(dir / "a.png", "png");
    try {
      c.run_action(dir / "a.png", "p", "op");
      ADD_FAILURE();
    } catch (const VLError& e) {
      EXPECT_EQ(e.what(), t.base_url() + " did not respond in time.");
      EXPECT_FALSE(e.connection());
    }
    EXPECT_EQ(t.requests_to("/api/generate-job").size(), 1u);
    EXPECT_TRUE(clock.sleeps.empty());
  }
}

TEST(RunAction, GivesUpAfterTheToolsLimit) {
  struct Case {
    std::string tool;
    const char* minutes;
    std::size_t polls;
  };
  const Case cases[] = {{"ai-designer-layers", "20", 481}, {"ai-designer-layers-2k", "20", 481}, {"bg-remover", "5", 121}};
  for (const Case& k : cases) {
    JobRun r;
    r.tenant.job({{"final", "never"}, {"jobId", "job-long"}});
    VLError e = r.run_fails(k.tool);
    EXPECT_EQ(std::string(e.what()),
              std::string("Gave up waiting after ") + k.minutes +
                  " minutes (job job-long). The run may still finish, and may already have been charged. Open the "
                  "web app and look for an Unclaimed Result before running this again, or you will pay for it twice.");
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(r.polls().size(), k.polls) << k.tool;
  }
}

TEST(RunAction, StatusesEndTheJobWhateverTheirCase) {
  for (const char* casing : {"upper", "title"}) {
    JobRun r;
    r.tenant.job({{"polls", 1}, {"statusCase", casing}});
    JobPayload p = r.run();
    EXPECT_FALSE(p.result.empty());
    EXPECT_EQ(r.lines.back(), "Completed… 0:05");
  }
}

TEST(RunAction, ShowsElapsedMinutesAndSeconds) {
  JobRun r;
  r.tenant.job({{"polls", 26}});
  r.run();
  ASSERT_GE(r.lines.size(), 27u);
  EXPECT_EQ(r.lines[26], "Processing… 1:05");
}

TEST(RunAction, ACompletedJobWithoutAnImageFailsAfterItsLine) {
  JobRun r;
  r.tenant.job({{"polls", 0}, {"echo", false}});
  VLError e = r.run_fails();
  EXPECT_STREQ(e.what(), "The job completed but returned no image.");
  EXPECT_EQ(r.lines.back(), "Completed… 0:02");
}

TEST(RunAction, AFailedJobCarriesItsMessageAndRefund) {
  struct Case {
    const char* final_status;
    Value error;
    std::string text;
    bool refunded;
    long long credits;
  };
  const Case cases[] = {
      {"failed", "The image was too large.", "The image was too large.", false, 0},
      {"failed", Value(), "The job failed.", false, 0},
      {"error", {{"message", "Provider down."}, {"refunded", true}, {"creditsRefunded", 5}}, "Provider down.", true, 5},
      {"error", {{"message", ""}, {"refunded", false}}, "The job failed.", false, 0},
  };
  for (const Case& k : cases) {
    JobRun r;
    Value plan = {{"polls", 0}, {"final", k.final_status}};
    if (!k.error.is_null()) plan["error"] = k.error;
    r.tenant.job(plan);
    VLError e = r.run_fails();
    EXPECT_EQ(e.what(), k.text);
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(e.refunded(), k.refunded);
    EXPECT_EQ(e.credits_refunded(), k.credits);
  }
}

TEST(RunAction, APollAnsweredWith404EndsTheWaitAtOnce) {
  JobRun r;
  r.tenant.job({{"polls", 1}, {"forgetAfter", 1}});
  VLError e = r.run_fails();
  EXPECT_STREQ(e.what(), "Job not found.");
  EXPECT_EQ(e.status(), 404);
  EXPECT_EQ(r.polls().size(), 2u);
}

Value html502() { return {{"status", 502}, {"body", "<html><h1>502 Bad Gateway</h1></html>"}}; }

// Fifty-nine passing failures, an answer, and fifty-nine more do not end the wait.
TEST(RunAction, AnAnsweredPollResetsTheCountOfPassingFailures) {
  JobRun r;
  Value answers = Value::array();
  for (int i = 0; i < 59; ++i) answers.push_back(html502());
  answers.push_back({{"status", 200}, {"body", {{"status", "processing"}}}});
  for (int i = 0; i < 59; ++i) answers.push_back({{"status", i % 2 ? 503 : 408}, {"body", ""}});
  r.tenant.job({{"pollAnswers", answers}, {"polls", 0}});
  JobPayload p = r.run();
  EXPECT_FALSE(p.result.empty());
  EXPECT_EQ(r.lines[1], "Server busy (502), retrying…");
  EXPECT_EQ(r.lines[60], "Processing… 2:30");
  EXPECT_EQ(r.lines[61], "Server busy (408), retrying…");
}

// Sixty passing failures in a row, the last of them a real broken connection: sixty lines and
// the lost-contact error with the status of the last failure.
TEST(RunAction, SixtyPassingFailuresInARowEndTheWait) {
  JobRun r;
  r.tenant.job({{"jobId", "job-60"}, {"final", "never"}});
  r.tenant.fault({{"method", "GET"}, {"path", "/api/generate-job/job-60"}, {"action", "html"}, {"status", 502}, {"times", 30}});
  r.tenant.fault({{"method", "GET"}, {"path", "/api/generate-job/job-60"}, {"status", 500}, {"body", {{"error", "x"}}}, {"times", 29}});
  r.tenant.fault({{"method", "GET"}, {"path", "/api/generate-job/job-60"}, {"action", "drop-during"}, {"times", 1}});
  VLError e = r.run_fails();
  EXPECT_EQ(std::string(e.what()),
            "Lost contact with the server 60 times in a row (job job-60). The run may still finish and may already "
            "have been charged — check the web app for an Unclaimed Result before running it again.");
  EXPECT_EQ(e.status(), 0);
  ASSERT_TRUE(e.cause());
  std::size_t busy = std::count_if(r.lines.begin(), r.lines.end(),
                                   [](const std::string& l) { return l.rfind("Server busy (", 0) == 0; });
  EXPECT_EQ(busy, 60u);
  EXPECT_EQ(r.lines.back(), "Server busy (no response), retrying…");
  EXPECT_EQ(r.lines[31], "Server busy (500), retrying…");
}

TEST(RunAction, APassingFailureOfAnotherStatusEndsTheWaitWithIt) {
  JobRun r;
  r.tenant.job({{"pollAnswers", Value::array({html502(), {{"status", 403}, {"body", {{"error", "No."}}}}})}});
  VLError e = r.run_fails();
  EXPECT_STREQ(e.what(), "No.");
  EXPECT_EQ(e.status(), 403);
}

// The lock contract: a sync on another thread completes while the job waits between polls.
TEST(RunAction, ASyncCompletesBetweenTwoPolls) {
  JobRun r;
  r.tenant.job({{"polls", 3}});
  std::optional<Account> synced;
  bool in_time = false;
  int sleeps = 0;
  r.clock.on_sleep = [&](double) {
    if (++sleeps != 2) return;
    auto done = std::async(std::launch::async, [&] { return r.client->sync(); });
    in_time = vl_test::wait_ready(done, "the sync between two polls");
    if (in_time) synced = done.get();
  };
  r.run();
  EXPECT_TRUE(in_time);
  ASSERT_TRUE(synced);
  EXPECT_EQ(synced->credits, 99);
  // The sync arrived between the first and the second poll.
  std::vector<std::string> order;
  for (const Value& q : r.tenant.requests()) order.push_back(q["path"]);
  ASSERT_GE(order.size(), 4u);
  EXPECT_EQ(order[2], "/api/user/sync");
}

TEST(RunAction, ReturnsLayersWithTheirBoxes) {
  JobRun r;
  r.tenant.job({{"polls", 1},
                {"recoveryId", "auto"},
                {"layers", Value::array({{{"result", "echo"}, {"name", "Background"}, {"boundingBox", nullptr}},
                                        "junk",
                                        {{"image", "echo"}, {"boundingBox", {{"x", 10}, {"y", 20}, {"w", 30}, {"h", 40}}}},
                                        {{"result", ""}, {"name", "empty"}}})}});
  JobPayload p = r.run("ai-designer-layers");
  ASSERT_EQ(p.layers.size(), 2u);
  EXPECT_EQ(p.layers[0].name, "Background");
  EXPECT_TRUE(p.layers[0].boundingBox.is_null());
  EXPECT_EQ(p.layers[1].name, "Layer 3");
  EXPECT_EQ(p.layers[1].boundingBox["w"], 30);
  EXPECT_EQ(p.layers[1].image, encode_image(r.image));
  EXPECT_FALSE(p.recovery_id.empty());

  // Acknowledged once delivered.
  r.client->ack_recovery(p.recovery_id);
  EXPECT_EQ(r.tenant.state()["recoveries"][p.recovery_id]["acked"], true);
  auto acks = r.tenant.requests_to("/api/recoverable/" + p.recovery_id + "/ack");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["json"], Value::object());
  EXPECT_EQ(acks[0]["headers"]["x-auth-token"], *r.client->token());
}

TEST(RunAction, ReturnsAnSvgResult) {
  JobRun r;
  const std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><path d=\"M0 0h1\"/></svg>";
  r.tenant.job({{"polls", 0}, {"svg", svg}});
  JobPayload p = r.run();
  EXPECT_EQ(p.result_type, "svg");
  decode_image(p.result, r.dir / "out.svg");
  EXPECT_EQ(read_file(r.dir / "out.svg"), svg);
}

TEST(AckRecovery, NeverFailsTheRun) {
  JobRun r;
  r.tenant.fault({{"path", "/api/recoverable/rec-a/ack"}, {"status", 500}, {"body", {{"error", "no"}}}});
  // An acknowledgement may arrive twice, so the one whose kept-open connection closes without
  // an answer is sent once more, on a new connection; that one is dropped too.
  r.tenant.fault({{"path", "/api/recoverable/rec-b/ack"}, {"action", "drop"}, {"times", 2}});
  r.client->ack_recovery("rec-a");
  r.client->ack_recovery("rec-b");
  r.client->ack_recovery("unknown");  // 404
  r.client->ack_recovery("");
  EXPECT_EQ(r.tenant.requests().size(), 4u);
  EXPECT_EQ(r.tenant.requests_to("/api/recoverable/rec-b/ack").size(), 2u);
}

// Results given as URLs are downloaded through the session instead of being decoded as Base64.
TEST(SaveResult, DownloadsResultsGivenAsUrls) {
  JobRun r(200000);
  r.tenant.job({{"polls", 0}, {"resultAs", "url"}});
  JobPayload p = r.run();
  ASSERT_EQ(p.result.rfind("https://127.0.0.1:", 0), 0u) << p.result;
  auto out = r.dir / "result.png";
  EXPECT_EQ(r.client->save_result(" " + p.result + " ", out), out);
  EXPECT_EQ(read_file(out), read_file(r.image));
  auto downloads = r.tenant.requests();
  EXPECT_EQ(downloads.back()["headers"]["x-auth-token"], *r.client->token());  // the service's own origin

  // The same file under another origin gets no session token.
  std::string elsewhere = r.tenant.other_origin_base_url() + p.result.substr(r.tenant.base_url().size());
  r.client->save_result(elsewhere, r.dir / "other.png");
  EXPECT_EQ(read_file(r.dir / "other.png"), read_file(r.image));
  EXPECT_FALSE(r.tenant.requests().back()["headers"].contains("x-auth-token"));

  // Data URLs are decoded as before.
  r.client->save_result(encode_image(r.image), r.dir / "decoded.png");
  EXPECT_EQ(read_file(r.dir / "decoded.png"), read_file(r.image));
}

// A download whose connection is reset in the middle of the body, once or twice, is made again
// and the file written whole, from the service and from another host alike.
TEST(SaveResult, ADownloadResetMidBodyIsTriedAgain) {
  for (bool elsewhere : {false, true}) {
    for (int resets : {1, 2}) {
      SCOPED_TRACE(std::string(elsewhere ? "another host" : "the service") + ", resets " + std::to_string(resets));
      JobRun r(200000);
      r.tenant.job({{"polls", 0}, {"resultAs", "url"}});
      JobPayload p = r.run();
      std::string url = p.result;
      if (elsewhere) url = r.tenant.other_origin_base_url() + p.result.substr(r.tenant.base_url().size());
      r.tenant.fault({{"path", "/files/*"}, {"action", "reset-during"}, {"times", resets}});
      auto out = r.dir / "result.png";
      EXPECT_EQ(r.client->save_result(url, out), out);
      EXPECT_EQ(read_file(out), read_file(r.image));
      std::vector<Value> downloads;
      for (const Value& q : r.tenant.requests()) {
        if (q["path"].get<std::string>().rfind("/files/", 0) == 0) downloads.push_back(q);
      }
      ASSERT_EQ(downloads.size(), static_cast<std::size_t>(resets + 1));
      for (int i = 0; i < resets; ++i) EXPECT_EQ(downloads[i]["fault"], "reset-during");
      EXPECT_FALSE(downloads.back().contains("fault"));
    }
  }
}

// Three resets in a row are the end: the download fails and leaves no file.
TEST(SaveResult, ADownloadResetThreeTimesFails) {
  JobRun r(200000);
  r.tenant.job({{"polls", 0}, {"resultAs", "url"}});
  JobPayload p = r.run();
  r.tenant.fault({{"path", "/files/*"}, {"action", "reset-during"}, {"times", 3}});
  auto out = r.dir / "result.png";
  try {
    r.client->save_result(p.result, out);
    ADD_FAILURE() << "the download did not fail";
  } catch (const VLError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Could not reach https://127.0.0.1:", 0), 0u) << e.what();
    EXPECT_TRUE(e.connection());
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_EQ(r.tenant.requests_to(p.result.substr(r.tenant.base_url().size())).size(), 3u);
}

TEST(SaveResult, AFailedDownloadLeavesNoFile) {
  JobRun r;
  auto out = r.dir / "result.png";
  try {
    r.client->save_result(r.tenant.base_url() + "/files/0000.png", out);
    ADD_FAILURE();
  } catch (const VLError& e) {
    EXPECT_STREQ(e.what(), "Could not download the result (404).");
    EXPECT_EQ(e.status(), 404);
  }
  EXPECT_FALSE(std::filesystem::exists(out));
  EXPECT_THROW(r.client->save_result("", out), VLError);
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace vl_client::testing
