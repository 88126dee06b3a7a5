// Font jobs over the fake backend: the submit, the wait in which the job's own status decides
// over the HTTP status, its passing failures and its limit, and the download with the session
// token sent only to the service's own origin.

#include "service/fake_service.h"

#include <gtest/gtest.h>

namespace vl_client::testing {
namespace {

const std::string kFontSubmit = "/api/mixfont-generate";
const std::string kFontBytes = std::string("\x00\x01\x00\x00\x00\x0a", 6) + "a font body";

struct FontRun : FakeService {
  TempFolder dir;
  std::filesystem::path picture = dir / "lettering.jpg";

  explicit FontRun(const std::string& base_url = kService) : FakeService(base_url) {
    signed_in();
    write_file(picture, random_bytes(5000, 4));
  }
  // Scripts a submit that starts the job `job_id`.
  void starts(const std::string& job_id) {
    http.reply("POST", kFontSubmit, json_answer(200, {{"jobId", job_id}}));
  }
  // Scripts every download of a font file to answer with the font.
  void serves_fonts() { http.always("GET", "/fonts/*", FakeReply::answer(200, kFontBytes, "font/ttf")); }
  FontResult run() { return client->generate_font(picture, on_status()); }
  VLError fails() {
    return error_of([&] { run(); });
  }
  std::size_t polls(const std::string& job_id) { return http.requests_to("GET", kFontSubmit + "/" + job_id).size(); }
};

Value done() { return {{"status", "done"}, {"ttfUrl", "/fonts/f.ttf"}}; }

// The submit's failures end the run at once: it is sent only once, whatever became of it.
TEST(FontSubmit, FailsAtOnce) {
  struct Case {
    FakeReply reply;
    Expected want;
  };
  const Case cases[] = {
      {json_answer(402, {{"error", "Not enough credits for a font."}}), {"Not enough credits for a font.", 402}},
      {FakeReply::drop(), {"Could not reach " + kService + ": The server closed the connection without answering.", 0,
                           false, 0, true}},
      {FakeReply::read_timeout(), {kService + " did not respond in time."}},
      {json_answer(200, Value::object()), {"The server did not start a font job."}},
      {json_answer(200, {{"ttfUrl", "  "}, {"jobId", " "}}), {"The server did not start a font job."}},
      {json_answer(200, {{"jobId", nullptr}}), {"The server did not start a font job."}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.want.text);
    FontRun r;
    r.http.always("POST", kFontSubmit, k.reply);
    expect_error(r.fails(), k.want);
    auto submits = r.http.requests();
    ASSERT_EQ(submits.size(), 1u);
    EXPECT_FALSE(submits[0].repeatable);
    EXPECT_EQ(submits[0].timeout, std::chrono::seconds(180));
    EXPECT_EQ(r.lines, std::vector<std::string>{"Uploading image…"});
  }
}

// One poll's answer, and what the wait makes of it: the job's status in the body decides
// first, then the HTTP status; anything else is a passing failure, shown, after which the next
// poll finds the font done.
TEST(FontWait, TheJobsStatusDecidesOverTheHttpStatus) {
  struct Case {
    FakeReply reply;
    std::string line;  // the wait's line for this poll; empty for none
    Expected want;     // empty text: the run goes on to the font
  };
  const std::string refunded = " (font job fj-1; the font charge was refunded)";
  const std::string deep = R"({"status": )" + std::string(vl_json::MAX_JSON_DEPTH, '[') + std::string(vl_json::MAX_JSON_DEPTH, ']') + "}";
  const Case cases[] = {
      {json_answer(200, done()), "", {}},
      {json_answer(500, {{"status", "DONE"}, {"ttfUrl", "/fonts/f.ttf"}}), "", {}},
      {json_answer(404, {{"status", "processing"}}), "Making the font… 0:02", {}},
      {json_answer(502, {{"status", "failed"}, {"error", {{"message", "The picture has no lettering."}}}}), "",
       {"The picture has no lettering." + refunded, 502, true}},
      {json_answer(200, {{"status", "Failed"}, {"error", "Plain text reason."}}), "", {"Plain text reason." + refunded, 200, true}},
      {json_answer(502, {{"status", "failed"}}), "", {"Font Generation failed." + refunded, 502, true}},
      {json_answer(404, {{"error", "gone"}}), "",
       {"The server no longer has font job fj-1. The server keeps a finished font for about an hour. If your balance "
        "dropped by the font price and no font arrived, tell support the job id.",
        404}},
      {json_answer(401, {{"error", "no"}}), "", {"Session expired. Please sign in again.", 401}},
      {FakeReply::answer(403, ""), "", {"Session expired. Please sign in again.", 403}},
      {json_answer(200, {{"status", "queued"}}), "Server busy (200), retrying…", {}},
      {FakeReply::answer(200, ""), "Server busy (200), retrying…", {}},
      {FakeReply::answer(200, deep), "Server busy (200), retrying…", {}},
      {FakeReply::answer(502, "<html>bad gateway</html>", "text/html"), "Server busy (502), retrying…", {}},
      {FakeReply::drop(), "Server busy (no response), retrying…", {}},
      {FakeReply::cut_short(), "Server busy (no response), retrying…", {}},
      {FakeReply::read_timeout(), "Server busy (no response), retrying…", {}},
      {FakeReply::fail(FailureKind::other), "Server busy (no response), retrying…", {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.reply.body.empty() ? k.line : k.reply.body.substr(0, 80));
    FontRun r;
    r.starts("fj-1");
    r.serves_fonts();
    r.http.reply("GET", kFontSubmit + "/fj-1", k.reply);
    r.http.always("GET", kFontSubmit + "/fj-1", json_answer(200, done()));
    std::vector<std::string> want = {"Uploading image…", "Font job fj-1 started - waiting for the font…"};
    if (!k.line.empty()) want.push_back(k.line);
    if (k.want.text.empty()) {
      EXPECT_EQ(r.run().bytes, kFontBytes);
      want.push_back("Downloading font…");
    } else {
      expect_error(r.fails(), k.want);
    }
    EXPECT_EQ(r.lines, want);
    EXPECT_EQ(r.polls("fj-1"), k.want.text.empty() && !k.line.empty() ? 2u : 1u);
  }
}

TEST(FontWait, OnlyAProcessingAnswerResetsTheCount) {
  {
    FontRun r;
    r.starts("fj-59");
    r.serves_fonts();
    r.http.reply("GET", kFontSubmit + "/fj-59", FakeReply::answer(502, "<html>bad gateway</html>", "text/html"),
                 MAX_CONSECUTIVE_FAILURES - 1);
    r.http.reply("GET", kFontSubmit + "/fj-59", json_answer(200, {{"status", "processing"}}));
    r.http.reply("GET", kFontSubmit + "/fj-59", json_answer(200, {{"status", "queued"}}), MAX_CONSECUTIVE_FAILURES - 1);
    r.http.reply("GET", kFontSubmit + "/fj-59", json_answer(200, done()));
    EXPECT_EQ(r.run().bytes, kFontBytes);
    EXPECT_EQ(r.lines[2 + 59], "Making the font… 2:30");
  }
  {
    FontRun r;
    r.starts("fj-60");
    r.http.reply("GET", kFontSubmit + "/fj-60", FakeReply::drop(), MAX_CONSECUTIVE_FAILURES - 1);
    r.http.reply("GET", kFontSubmit + "/fj-60", FakeReply::answer(503, ""));
    r.http.always("GET", kFontSubmit + "/fj-60", json_answer(200, done()));
    expect_error(r.fails(), {"Lost contact with the server (font job fj-60). The font may still finish - check your "
                             "balance before running it again."});
    EXPECT_EQ(r.lines.back(), "Server busy (503), retrying…");
    EXPECT_EQ(r.polls("fj-60"), 60u);
  }
}

TEST(FontWait, GivesUpAfterSevenMinutes) {
  FontRun r;
  r.starts("fj-slow");
  r.http.always("GET", kFontSubmit + "/fj-slow", json_answer(200, {{"status", "processing"}}));
  expect_error(r.fails(), {"Still waiting for font job fj-slow after 7 minutes. The server stops a font job at 5 "
                           "minutes and refunds it; check your balance before running it again."});
  EXPECT_EQ(r.polls("fj-slow"), 169u);  // the deadline passes only after the poll at 420 seconds
  EXPECT_EQ(r.lines[2 + 25], "Making the font… 1:05");
  EXPECT_EQ(r.clock.sleeps, std::vector<double>(169, 2.5));
}

// A refused download is a VLError with its status; a failure of the HTTP client during the
// download reaches the caller as it is, after three attempts when the connection failed or
// broke.
TEST(FontDownload, FailuresOfTheDownload) {
  struct Case {
    FakeReply reply;
    int status;  // 0: an HttpFailure of the reply's kind
    bool retried;
  };
  const Case cases[] = {
      {json_answer(403, {{"error", "no"}}), 403, false}, {FakeReply::answer(404, ""), 404, false},
      {FakeReply::answer(500, "<html/>"), 500, false},   {FakeReply::drop(), 0, true},
      {FakeReply::cut_short(), 0, true},                 {FakeReply::read_timeout(), 0, false},
      {FakeReply::connect_timeout(), 0, true},           {FakeReply::fail(FailureKind::other), 0, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.status);
    FontRun r;
    r.http.reply("POST", kFontSubmit, json_answer(200, {{"ttfUrl", "/fonts/f.ttf"}}));
    r.http.reply("GET", "/fonts/f.ttf", k.reply, DOWNLOAD_RETRY_ATTEMPTS);
    try {
      r.run();
      ADD_FAILURE() << "the download did not fail";
    } catch (const VLError& e) {
      EXPECT_NE(k.status, 0);
      expect_error(e, {"Could not download the font (" + std::to_string(k.status) + ").", k.status});
    } catch (const vl_platform::http::HttpFailure& f) {
      EXPECT_EQ(k.status, 0);
      EXPECT_EQ(f.kind(), k.reply.failure);
    }
    EXPECT_EQ(r.lines.back(), "Downloading font…");
    EXPECT_EQ(r.http.requests_to("GET", "/fonts/f.ttf").size(), k.retried ? 3u : 1u);
    EXPECT_EQ(r.clock.sleeps, k.retried ? (std::vector<double>{1.5, 3.0}) : std::vector<double>());
  }
}

// A font download whose connection broke off is made again, and the font arrives whole.
TEST(FontDownload, ABrokenDownloadIsTriedAgain) {
  const FakeReply breaks[] = {FakeReply::drop(), FakeReply::cut_short(), FakeReply::connect_timeout()};
  for (const FakeReply& broken : breaks) {
    for (int failures = 1; failures < DOWNLOAD_RETRY_ATTEMPTS; ++failures) {
      SCOPED_TRACE(std::to_string(static_cast<int>(broken.failure)) + " x" + std::to_string(failures));
      FontRun r;
      r.http.reply("POST", kFontSubmit, json_answer(200, {{"ttfUrl", "/fonts/f.ttf"}, {"charged", 5}}));
      r.http.reply("GET", "/fonts/f.ttf", broken, failures);
      r.serves_fonts();
      FontResult f = r.run();
      EXPECT_EQ(f.bytes, kFontBytes);
      EXPECT_EQ(f.charged, 5);
      auto downloads = r.http.requests_to("GET", "/fonts/f.ttf");
      ASSERT_EQ(downloads.size(), static_cast<std::size_t>(failures + 1));
      EXPECT_EQ(downloads.back().header("x-auth-token"), "tok-1");
      EXPECT_EQ(downloads.back().idle_closes_before, failures);
      EXPECT_EQ(r.lines, (std::vector<std::string>{"Uploading image…", "Downloading font…"}));
      std::vector<double> backoffs;
      for (int i = 1; i <= failures; ++i) backoffs.push_back(1.5 * i);
      EXPECT_EQ(r.clock.sleeps, backoffs);
    }
  }
}

// The font path is appended to the base URL as it came; whatever URL that gives, the session
// token goes only to the service's own origin.
TEST(FontDownload, TheTokenGoesOnlyToTheServicesOwnOrigin) {
  const std::string base = "https://svc.test:6000";
  struct Case {
    std::string ttf_url;
    std::string lands;  // the URL downloaded; empty when it is not a usable URL
    bool token;
  };
  const Case cases[] = {
      {"/fonts/0a.ttf", base + "/fonts/0a.ttf", true},
      {"?font=0a", base + "?font=0a", true},
      {"1/fonts/0a.ttf", "https://svc.test:60001/fonts/0a.ttf", false},
      {"1?font=0a", "https://svc.test:60001?font=0a", false},
      {".other.test/fonts/0a.ttf", "", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE("ttfUrl \"" + k.ttf_url + "\"");
    FontRun r(base);
    r.http.reply("POST", kFontSubmit, json_answer(200, {{"ttfUrl", k.ttf_url}, {"fontName", "Loop"}, {"charged", 4}}));
    r.http.always("GET", "*", FakeReply::answer(200, kFontBytes, "font/ttf"));
    if (k.lands.empty()) {
      EXPECT_THROW(r.run(), vl_platform::http::HttpFailure);
      EXPECT_EQ(r.http.requests().size(), 1u);  // the submit only
      continue;
    }
    FontResult f = r.run();
    EXPECT_EQ(f.bytes, kFontBytes);
    EXPECT_EQ(f.font_name, "Loop");
    EXPECT_EQ(f.charged, 4);
    auto downloads = r.http.requests_to("GET", "*");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].url, k.lands);
    EXPECT_EQ(downloads[0].header("x-auth-token").has_value(), k.token);
    EXPECT_EQ(downloads[0].timeout, std::chrono::seconds(60));
  }
}

}  // namespace
}  // namespace vl_client::testing
