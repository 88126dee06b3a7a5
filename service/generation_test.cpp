// Generation jobs over the fake backend: the submit and the failures it tries again under the
// same request, the wait with its limits and its tolerance of passing failures, the end of a
// job, the acknowledgement that never fails a run, and results downloaded from URLs.

#include "service/data_url.h"
#include "service/fake_service.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>

namespace vl_client::testing {
namespace {

const std::string kSubmit = "/api/generate-job";

struct JobRun : FakeService {
  TempFolder dir;
  std::filesystem::path image = dir / "capture.png";

  JobRun() {
    signed_in();
    write_file(image, random_bytes(3000, 9));
  }
  JobPayload run(const std::string& tool_id = "") {
    RunOptions o;
    o.tool_id = tool_id;
    o.on_status = on_status();
    return client->run_action(image, "a prompt", "cleanup", o);
  }
  VLError run_fails(const std::string& tool_id = "") {
    return error_of([&] { run(tool_id); });
  }
  std::vector<FakeRequest> polls(const std::string& job_id) { return http.requests_to("GET", kSubmit + "/" + job_id); }
};

Value processing() { return {{"status", "processing"}}; }
Value completed() { return {{"status", "completed"}, {"result", "data:image/png;base64,AAAA"}}; }

// A connection that failed to be made, broke, or timed out while being set up is tried again,
// twice, with the same request and a new connection each time; anything else, a time-out
// while waiting for the answer included, goes to the caller at once.
TEST(Submit, TriesAgainOnlyWhenTheConnectionFailed) {
  struct Case {
    FakeReply reply;
    bool retried;
    Expected want;
  };
  const std::string reach = "Could not reach " + kService + ": ";
  const Case cases[] = {
      {FakeReply::drop(), true, {reach + "The server closed the connection without answering.", 0, false, 0, true}},
      {FakeReply::cut_short(), true, {reach + "The connection closed before the whole answer arrived.", 0, false, 0, true}},
      {FakeReply::connect_timeout(), true, {kService + " did not respond in time.", 0, false, 0, true}},
      {FakeReply::read_timeout(), false, {kService + " did not respond in time."}},
      {FakeReply::fail(FailureKind::other, "Malformed."), false, {reach + "Malformed."}},
      {json_answer(500, {{"error", "Busy."}}), false, {"Busy.", 500}},
      {json_answer(402, {{"error", {{"message", "No credits."}, {"refunded", true}}}}), false, {"No credits.", 402, true}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want.text);
    JobRun r;
    r.http.always("POST", kSubmit, k.reply);
    expect_error(r.run_fails(), k.want);
    auto submits = r.http.requests_to("POST", kSubmit);
    if (!k.retried) {
      EXPECT_EQ(submits.size(), 1u);
      EXPECT_EQ(r.lines, std::vector<std::string>{"Uploading artwork…"});
      EXPECT_TRUE(r.clock.sleeps.empty());
      EXPECT_EQ(r.http.idle_closes(), 0);
      continue;
    }
    EXPECT_EQ(r.lines, (std::vector<std::string>{"Uploading artwork…", "Connection dropped, retrying (1/2)…",
                                                  "Connection dropped, retrying (2/2)…"}));
    EXPECT_EQ(r.clock.sleeps, (std::vector<double>{1.5, 3.0}));
    ASSERT_EQ(submits.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(submits[i].body, submits[0].body);  // the same request id each time
      EXPECT_EQ(submits[i].idle_closes_before, i);  // on a connection of its own
      EXPECT_FALSE(submits[i].repeatable);          // the session never sends it twice itself
      EXPECT_EQ(submits[i].timeout, std::chrono::seconds(180));
    }
  }
}

TEST(Submit, ASubmitThatGetsThroughOnTheThirdAttemptGoesOn) {
  JobRun r;
  r.http.reply("POST", kSubmit, FakeReply::drop());
  r.http.reply("POST", kSubmit, FakeReply::connect_timeout());
  r.http.reply("POST", kSubmit, json_answer(200, {{"jobId", "job-3"}}));
  r.http.reply("GET", kSubmit + "/job-3", json_answer(200, completed()));
  EXPECT_EQ(r.run().result, "data:image/png;base64,AAAA");
  auto submits = r.http.requests_to("POST", kSubmit);
  ASSERT_EQ(submits.size(), 3u);
  EXPECT_EQ(submits[2].body, submits[0].body);
  Value sent = Value::parse(*submits[0].body);
  EXPECT_EQ(sent["requestId"].get<std::string>().size(), 32u);
  EXPECT_EQ(sent["imageBase64"], encode_image(r.image));
  EXPECT_EQ(r.clock.sleeps, (std::vector<double>{1.5, 3.0, 2.5}));
}

// What the submit's answer leads to: the payload at once, a wait for its job, or a failure.
TEST(Submit, TheAnswerGivesThePayloadOrAJobToWaitFor) {
  struct Case {
    FakeReply answer;
    std::string polled;  // the poll's path; empty for none
    std::string error;   // empty for none
  };
  const Case cases[] = {
      {json_answer(200, {{"result", "data:image/png;base64,AAAA"}, {"jobId", "j"}}), "", ""},
      {json_answer(200, {{"layers", Value::array({{{"result", "x"}}})}}), "", ""},
      {json_answer(200, {{"layers", Value::array()}, {"jobId", "job-e"}}), kSubmit + "/job-e", ""},
      {json_answer(200, {{"jobId", 12345}}), kSubmit + "/12345", ""},
      {json_answer(200, {{"jobId", "a/b?c"}}), kSubmit + "/a%2Fb%3Fc", ""},
      {json_answer(200, {{"ok", true}}), "", "The server accepted the job but returned no job id."},
      {FakeReply::answer(200, "<html>hello</html>", "text/html"), "", "The server accepted the job but returned no job id."},
      {json_answer(200, {{"jobId", ""}, {"layers", Value::array()}}), "", "The server accepted the job but returned no job id."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer.body);
    JobRun r;
    r.http.reply("POST", kSubmit, k.answer);
    r.http.always("GET", kSubmit + "/*", json_answer(200, completed()));
    if (k.error.empty()) {
      r.run();
    } else {
      expect_error(r.run_fails(), {k.error});
    }
    auto polls = r.http.requests_to("GET", kSubmit + "/*");
    ASSERT_EQ(polls.size(), k.polled.empty() ? 0u : 1u);
    if (!k.polled.empty()) {
      EXPECT_EQ(polls[0].url, kService + k.polled);
    }
  }
}

TEST(JobWait, GivesUpAfterTheToolsLimit) {
  struct Case {
    std::string tool;
    const char* minutes;
    std::size_t polls;
  };
  const Case cases[] = {{"ai-designer-layers", "20", 481},
                        {"ai-designer-layers-2k", "20", 481},
                        {"ai-designer-layers-evolink", "20", 481},
                        {"AI-designer-layers", "5", 121},
                        {"bg-remover", "5", 121}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.tool);
    JobRun r;
    r.http.reply("POST", kSubmit, json_answer(200, {{"jobId", "job-long"}}));
    r.http.always("GET", kSubmit + "/job-long", json_answer(200, processing()));
    expect_error(r.run_fails(k.tool),
                 {std::string("Gave up waiting after ") + k.minutes +
                  " minutes (job job-long). The run may still finish, and may already have been charged. Open the "
                  "web app and look for an Unclaimed Result before running this again, or you will pay for it twice."});
    EXPECT_EQ(r.polls("job-long").size(), k.polls);
  }
}

// Passing failures of every kind, fifty-nine of them, an answer, and fifty-nine more do not
// end the wait; each one is shown with its status, or "no response" when none came.
TEST(JobWait, AnAnsweredPollResetsTheCountOfPassingFailures) {
  const std::pair<FakeReply, std::string> passing[] = {
      {FakeReply::answer(502, "<html><h1>502 Bad Gateway</h1></html>", "text/html"), "502"},
      {json_answer(500, {{"error", "x"}}), "500"},
      {FakeReply::answer(503, ""), "503"},
      {FakeReply::answer(504, ""), "504"},
      {FakeReply::answer(408, ""), "408"},
      {FakeReply::drop(), "no response"},
      {FakeReply::cut_short(), "no response"},
      {FakeReply::read_timeout(), "no response"},
      {FakeReply::connect_timeout(), "no response"},
      {FakeReply::fail(FailureKind::other), "no response"},
  };
  JobRun r;
  r.http.reply("POST", kSubmit, json_answer(200, {{"jobId", "j"}}));
  std::vector<std::string> want = {"Uploading artwork…"};
  auto script_failures = [&] {
    for (int i = 0; i < MAX_CONSECUTIVE_FAILURES - 1; ++i) {
      const auto& [reply, shown] = passing[i % std::size(passing)];
      r.http.reply("GET", kSubmit + "/j", reply);
      want.push_back("Server busy (" + shown + "), retrying…");
    }
  };
  script_failures();
  r.http.reply("GET", kSubmit + "/j", json_answer(200, processing()));
  want.push_back("Processing… 2:30");
  script_failures();
  r.http.reply("GET", kSubmit + "/j", json_answer(200, completed()));
  want.push_back("Completed… 5:00");
  EXPECT_EQ(r.run().result, "data:image/png;base64,AAAA");
  EXPECT_EQ(r.lines, want);
}

// Sixty passing failures in a row end the wait with the status of the last one.
TEST(JobWait, SixtyPassingFailuresInARowEndTheWait) {
  const std::pair<FakeReply, int> lasts[] = {
      {FakeReply::drop(), 0},
      {FakeReply::read_timeout(), 0},
      {FakeReply::answer(503, ""), 503},
      {FakeReply::answer(502, "<html>bad gateway</html>", "text/html"), 502},
  };
  for (const auto& [last, status] : lasts) {
    SCOPED_TRACE(status);
    JobRun r;
    r.http.reply("POST", kSubmit, json_answer(200, {{"jobId", "job-60"}}));
    r.http.reply("GET", kSubmit + "/job-60", json_answer(500, {{"error", "x"}}), MAX_CONSECUTIVE_FAILURES - 1);
    r.http.reply("GET", kSubmit + "/job-60", last);
    VLError e = r.run_fails();
    expect_error(e, {"Lost contact with the server 60 times in a row (job job-60). The run may still finish and may "
                     "already have been charged — check the web app for an Unclaimed Result before running it again.",
                     status});
    EXPECT_TRUE(e.cause());
    EXPECT_EQ(std::count_if(r.lines.begin(), r.lines.end(),
                            [](const std::string& l) { return l.rfind("Server busy (", 0) == 0; }),
              60);
    EXPECT_EQ(r.polls("job-60").size(), 60u);
  }
}

// A poll error that is no passing failure ends the wait at once with the service's error,
// whatever came before it.
TEST(JobWait, AnyOtherPollErrorEndsTheWaitAtOnce) {
  struct Case {
    FakeReply reply;
    Expected want;
  };
  const Case cases[] = {
      {json_answer(404, {{"error", "Job not found."}}), {"Job not found.", 404}},
      {json_answer(403, {{"error", "No."}}), {"No.", 403}},
      {json_answer(401, {{"error", "Session expired."}}), {"Session expired.", 401}},
      {FakeReply::answer(400, "<html>bad</html>", "text/html"), {"Request failed (400).", 400}},
      {json_answer(429, {{"error", {{"message", "Slow."}, {"refunded", true}, {"creditsRefunded", 2}}}}),
       {"Slow.", 429, true, 2}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want.text);
    JobRun r;
    r.http.reply("POST", kSubmit, json_answer(200, {{"jobId", "j"}}));
    r.http.reply("GET", kSubmit + "/j", FakeReply::answer(502, ""));
    r.http.reply("GET", kSubmit + "/j", k.reply);
    r.http.always("GET", kSubmit + "/j", json_answer(200, completed()));
    expect_error(r.run_fails(), k.want);
    EXPECT_EQ(r.polls("j").size(), 2u);
  }
}

// The job's own status ends the wait, whatever its letter case, after its line is shown.
TEST(JobWait, TheJobsStatusEndsTheWait) {
  struct Case {
    Value answer;
    std::string line;
    std::string error;  // empty: the run answers the payload
    bool refunded = false;
    long long credits = 0;
  };
  const Case cases[] = {
      {completed(), "Completed… 0:02", ""},
      {{{"status", "COMPLETED"}, {"layers", Value::array({{{"image", "x"}}})}}, "Completed… 0:02", ""},
      {{{"status", "Completed"}}, "Completed… 0:02", "The job completed but returned no image."},
      {{{"status", "completed"}, {"layers", Value::array()}, {"result", ""}}, "Completed… 0:02",
       "The job completed but returned no image."},
      {{{"status", "failed"}, {"error", "The image was too large."}}, "Failed… 0:02", "The image was too large."},
      {{{"status", "FAILED"}}, "Failed… 0:02", "The job failed."},
      {{{"status", "error"}, {"error", {{"message", "Provider down."}, {"refunded", true}, {"creditsRefunded", 5.5}}}},
       "Error… 0:02", "Provider down.", true, 5},
      {{{"status", "error"}, {"error", {{"message", ""}, {"refunded", false}}}}, "Error… 0:02", "The job failed."},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.answer.dump());
    JobRun r;
    r.http.reply("POST", kSubmit, json_answer(200, {{"jobId", "j"}}));
    r.http.reply("GET", kSubmit + "/j", json_answer(200, k.answer));
    if (k.error.empty()) {
      r.run();
    } else {
      expect_error(r.run_fails(), {k.error, 0, k.refunded, k.credits});
    }
    EXPECT_EQ(r.lines.back(), k.line);
  }
}

// The wait holds no lock while it sleeps: a sync on another thread completes between polls.
TEST(JobWait, ASyncCompletesBetweenTwoPolls) {
  JobRun r;
  r.http.reply("POST", kSubmit, json_answer(200, {{"jobId", "j"}}));
  r.http.reply("GET", kSubmit + "/j", json_answer(200, processing()));
  r.http.reply("GET", kSubmit + "/j", json_answer(200, completed()));
  r.http.reply("GET", "/api/user/sync", json_answer(200, {{"user", {{"credits", 99}}}}));
  bool in_time = false;
  // Kept outside the sleep, so that a sync that waits for the sleep to end is not waited for
  // inside it.
  std::future<Account> synced;
  r.clock.on_sleep = [&](double) {
    if (r.clock.sleeps.size() != 2) return;
    synced = std::async(std::launch::async, [&] { return r.client->sync(); });
    in_time = vl_test::wait_ready(synced, "the sync during the job's wait");
  };
  r.run();
  EXPECT_TRUE(in_time);
  ASSERT_TRUE(synced.valid());
  EXPECT_EQ(synced.get().credits, 99);
  std::vector<std::string> order;
  for (const FakeRequest& q : r.http.requests()) order.push_back(q.path());
  EXPECT_EQ(order, (std::vector<std::string>{kSubmit, kSubmit + "/j", "/api/user/sync", kSubmit + "/j"}));
}

// Whatever becomes of the acknowledgement, the run that it follows does not fail.
TEST(Acknowledgement, NeverFailsTheRun) {
  const FakeReply replies[] = {
      json_answer(200, {{"ok", true}}),   json_answer(500, {{"error", "no"}}), FakeReply::answer(404, ""),
      json_answer(401, {{"error", "x"}}), FakeReply::drop(),                   FakeReply::cut_short(),
      FakeReply::read_timeout(),          FakeReply::connect_timeout(),        FakeReply::fail(FailureKind::other),
  };
  for (const FakeReply& reply : replies) {
    FakeService s;
    s.signed_in("tok-a");
    s.http.reply("POST", "/api/recoverable/*", reply);
    EXPECT_NO_THROW(s.client->ack_recovery("rec/1"));
    auto sent = s.http.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].url, kService + "/api/recoverable/rec%2F1/ack");
    EXPECT_EQ(sent[0].body, std::optional<std::string>("{}"));
    EXPECT_EQ(sent[0].header("x-auth-token"), "tok-a");
    EXPECT_EQ(sent[0].timeout, std::chrono::seconds(120));
    EXPECT_TRUE(sent[0].repeatable);
  }
}

// A result given as a URL is downloaded; a download that fails names the result's own origin,
// and leaves no file. A connection that fails or breaks is tried three times in all.
TEST(ResultDownload, AFailedDownloadLeavesNoFile) {
  struct Case {
    FakeReply reply;
    Expected want;
    bool retried;
  };
  const std::string origin = "https://cdn.test:8443";
  const Case cases[] = {
      {FakeReply::answer(404, ""), {"Could not download the result (404).", 404}, false},
      {json_answer(500, {{"error", "Storage down."}}), {"Could not download the result (500).", 500}, false},
      {FakeReply::drop(),
       {"Could not reach " + origin + ": The server closed the connection without answering.", 0, false, 0, true},
       true},
      {FakeReply::cut_short(),
       {"Could not reach " + origin + ": The connection closed before the whole answer arrived.", 0, false, 0, true},
       true},
      {FakeReply::read_timeout(), {origin + " did not respond in time."}, false},
      {FakeReply::connect_timeout(), {origin + " did not respond in time.", 0, false, 0, true}, true},
      {FakeReply::fail(FailureKind::other, "Too big."), {"Could not reach " + origin + ": Too big."}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want.text);
    FakeService s;
    s.signed_in();
    TempFolder dir;
    s.http.reply("GET", "/r/1.png", k.reply, DOWNLOAD_RETRY_ATTEMPTS);
    expect_error(error_of([&] { s.client->save_result(" " + origin + "/r/1.png?sig=x ", dir / "out.png"); }), k.want);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
    auto sent = s.http.requests();
    ASSERT_EQ(sent.size(), k.retried ? 3u : 1u);
    for (const FakeRequest& r : sent) {
      EXPECT_EQ(r.url, origin + "/r/1.png?sig=x");
      EXPECT_EQ(r.timeout, std::chrono::seconds(180));
    }
    EXPECT_EQ(s.clock.sleeps, k.retried ? (std::vector<double>{1.5, 3.0}) : std::vector<double>());
  }
}

// A download is a GET that changes nothing: one whose connection failed or broke off is made
// again on a new connection after the back-off, and the file is written whole.
TEST(ResultDownload, ABrokenDownloadIsTriedAgain) {
  const FakeReply breaks[] = {FakeReply::drop(), FakeReply::cut_short(), FakeReply::connect_timeout()};
  const std::string bytes = random_bytes(5000, 7);
  for (const FakeReply& broken : breaks) {
    for (int failures = 1; failures < DOWNLOAD_RETRY_ATTEMPTS; ++failures) {
      SCOPED_TRACE(std::to_string(static_cast<int>(broken.failure)) + " x" + std::to_string(failures));
      FakeService s;
      s.signed_in("tok-r");
      TempFolder dir;
      s.http.reply("GET", "/files/a.png", broken, failures);
      s.http.reply("GET", "/files/a.png", FakeReply::answer(200, bytes, "image/png"));
      EXPECT_EQ(s.client->save_result(kService + "/files/a.png", dir / "out.png"), dir / "out.png");
      EXPECT_EQ(read_file(dir / "out.png"), bytes);
      auto sent = s.http.requests();
      ASSERT_EQ(sent.size(), static_cast<std::size_t>(failures + 1));
      for (int i = 0; i <= failures; ++i) {
        EXPECT_EQ(sent[i].header("x-auth-token"), "tok-r");
        EXPECT_EQ(sent[i].idle_closes_before, i);  // each attempt after a failure on a new connection
      }
      std::vector<double> backoffs;
      for (int i = 1; i <= failures; ++i) backoffs.push_back(1.5 * i);
      EXPECT_EQ(s.clock.sleeps, backoffs);
    }
  }
}

// The session token goes with a download from the service's own origin only.
TEST(ResultDownload, TheTokenGoesOnlyToTheServicesOrigin) {
  struct Case {
    std::string url;
    bool token;
  };
  const Case cases[] = {
      {"https://svc.test/files/a.png", true},       {"HTTPS://SVC.test/files/a.png", true},
      {"https://svc.test:443/files/a.png", true},   {"http://svc.test/files/a.png", false},
      {"https://svc.test.other.test/a.png", false}, {"https://cdn.test/files/a.png", false},
      {"https://svc.test:8443/files/a.png", false},
  };
  const std::string bytes = random_bytes(5000, 3);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.url);
    FakeService s;
    s.signed_in("tok-d");
    TempFolder dir;
    s.http.reply("GET", "*", FakeReply::answer(200, bytes, "image/png"));
    EXPECT_EQ(s.client->save_result(k.url, dir / "out.png"), dir / "out.png");
    EXPECT_EQ(read_file(dir / "out.png"), bytes);
    auto sent = s.http.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("x-auth-token").has_value(), k.token);
  }
}

}  // namespace
}  // namespace vl_client::testing
