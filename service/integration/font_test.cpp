// Font jobs against the stand-in service: the submit, the wait in which the job's own status
// decides, and the download.

#include "service/base64.h"
#include "service/client.h"
#include "service/integration/standin.h"

#include <gtest/gtest.h>

namespace vl_client::testing {
namespace {

const std::string kFont = std::string("\x00\x01\x00\x00\x00\x0a", 6) + "a font body";

struct FontRun {
  Tenant tenant;
  FakeClock clock;
  std::unique_ptr<VelloraClient> client;
  TempFolder dir;
  std::filesystem::path picture;
  std::vector<std::string> lines;

  FontRun() {
    client = tenant.signed_in_client(&clock);
    picture = dir / "lettering.jpg";
    write_file(picture, random_bytes(5000, 4));
  }
  FontResult run() {
    return client->generate_font(picture, [this](const std::string& l) { lines.push_back(l); });
  }
  VLError fails() {
    try {
      run();
    } catch (const VLError& e) {
      return e;
    }
    ADD_FAILURE() << "the font run did not fail";
    return VLError("none");
  }
  std::size_t polls() {
    std::size_t n = 0;
    for (const Value& r : tenant.requests()) n += r["path"].get<std::string>().rfind("/api/mixfont-generate/", 0) == 0;
    return n;
  }
};

Value plan(Value p) {
  p["ttfBase64"] = base64_encode(kFont);
  return p;
}

TEST(FontJob, AFontReadyAtOnceIsDownloadedWithoutPolling) {
  FontRun r;
  r.tenant.font(plan({{"mode", "immediate"}, {"ttfUrlBlanks", true}, {"alsoJobId", true}, {"fontName", "Brush Hand"}, {"charged", 6}}));
  FontResult f = r.run();
  EXPECT_EQ(f.bytes, kFont);
  EXPECT_EQ(f.font_name, "Brush Hand");
  EXPECT_EQ(f.charged, 6);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Uploading image…", "Downloading font…"}));
  EXPECT_EQ(r.polls(), 0u);
  auto submits = r.tenant.requests_to("/api/mixfont-generate");
  ASSERT_EQ(submits.size(), 1u);
  Value sent = Value::parse(r.tenant.body_of(submits[0]));
  EXPECT_EQ(sent, Value({{"imageBase64", "data:image/jpeg;base64," + base64_encode(read_file(r.picture))}}));
  // The download went to base_url + the path without its blanks, with the session's headers.
  Value last = r.tenant.requests().back();
  EXPECT_EQ(last["path"].get<std::string>().rfind("/fonts/", 0), 0u);
  EXPECT_EQ(last["headers"]["x-auth-token"], *r.client->token());
}

TEST(FontJob, FollowsAStartedJobToItsFont) {
  FontRun r;
  r.tenant.font(plan({{"jobId", "fontjob-123456"}, {"polls", 2}, {"fontName", "Loop"}, {"charged", 4}}));
  FontResult f = r.run();
  EXPECT_EQ(f.bytes, kFont);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"Uploading image…", "Font job fontjob- started - waiting for the font…",
                                                "Making the font… 0:02", "Making the font… 0:05", "Downloading font…"}));
  EXPECT_EQ(r.polls(), 3u);
  EXPECT_EQ(f.charged, 4);
}

TEST(FontJob, ShowsAShortJobIdWhole) {
  FontRun r;
  r.tenant.font(plan({{"jobId", "ab123"}, {"polls", 0}}));
  r.run();
  EXPECT_EQ(r.lines[1], "Font job ab123 started - waiting for the font…");
}

TEST(FontJob, ASubmitWithoutFontOrJobFails) {
  for (const Value& body : {Value::object(), Value({{"ttfUrl", "  "}, {"jobId", " "}}), Value({{"jobId", nullptr}})}) {
    FontRun r;
    r.tenant.font({{"submitAnswer", {{"status", 200}, {"body", body}}}});
    VLError e = r.fails();
    EXPECT_STREQ(e.what(), "The server did not start a font job.");
  }
}

// The job's status in the body decides, whatever the HTTP status.
TEST(FontJob, TheBodyDecidesOverTheHttpStatus) {
  struct Case {
    Value answer;
    bool finishes;
  };
  const Case cases[] = {
      {{{"status", 200}, {"body", {{"status", "DONE"}, {"ttfUrl", "/fonts/ffff.ttf"}}}}, true},
      {{{"status", 500}, {"body", {{"status", "done"}, {"ttfUrl", "/fonts/ffff.ttf"}}}}, true},
      {{{"status", 404}, {"body", {{"status", "processing"}}}}, false},
  };
  for (const Case& k : cases) {
    FontRun r;
    r.tenant.font(plan({{"jobId", "fj"}, {"polls", 0}, {"pollAnswers", Value::array({k.answer})}}));
    // A font file the stand-in does not know is refused at the download.
    try {
      r.run();
    } catch (const VLError& e) {
      EXPECT_EQ(k.finishes, std::string(e.what()) == "Could not download the font (404).") << e.what();
    }
    if (!k.finishes) {
      EXPECT_EQ(r.lines[2], "Making the font… 0:02");
    }
  }
}

TEST(FontJob, AFailedJobIsReportedAsRefunded) {
  struct Case {
    Value error;
    int http;
    std::string text;
  };
  const Case cases[] = {
      {{{"message", "The picture has no lettering."}}, 502, "The picture has no lettering. (font job fj-1; the font charge was refunded)"},
      {"Plain text reason.", 200, "Plain text reason. (font job fj-1; the font charge was refunded)"},
      {Value(), 502, "Font Generation failed. (font job fj-1; the font charge was refunded)"},
  };
  for (const Case& k : cases) {
    FontRun r;
    Value p = {{"jobId", "fj-1"}, {"polls", 1}, {"final", "failed"}, {"failStatus", k.http}};
    if (!k.error.is_null()) p["error"] = k.error;
    r.tenant.font(plan(p));
    VLError e = r.fails();
    EXPECT_EQ(e.what(), k.text);
    EXPECT_EQ(e.status(), k.http);
    EXPECT_TRUE(e.refunded());
    EXPECT_EQ(e.credits_refunded(), 0);
    EXPECT_FALSE(e.connection());
  }
}

TEST(FontJob, AJobTheServiceNoLongerKnows) {
  FontRun r;
  r.tenant.font(plan({{"jobId", "gone-1"}, {"polls", 1}, {"final", "forget"}}));
  VLError e = r.fails();
  EXPECT_EQ(std::string(e.what()),
            "The server no longer has font job gone-1. The server keeps a finished font for about an hour. If your "
            "balance dropped by the font price and no font arrived, tell support the job id.");
  EXPECT_EQ(e.status(), 404);
}

TEST(FontJob, ARefusedSessionEndsTheWait) {
  for (int status : {401, 403}) {
    FontRun r;
    r.tenant.font(plan({{"jobId", "fj"}, {"pollAnswers", Value::array({{{"status", status}, {"body", {{"error", "no"}}}}})}}));
    VLError e = r.fails();
    EXPECT_STREQ(e.what(), "Session expired. Please sign in again.");
    EXPECT_EQ(e.status(), status);
    EXPECT_EQ(r.polls(), 1u);
  }
}

TEST(FontJob, PassingFailuresAreShownAndCounted) {
  FontRun r;
  r.tenant.font(plan({{"jobId", "fj-busy"}, {"polls", 0}}));
  r.tenant.fault({{"path", "/api/mixfont-generate/fj-busy"}, {"action", "drop-during"}});
  r.tenant.fault({{"path", "/api/mixfont-generate/fj-busy"}, {"action", "html"}, {"status", 502}});
  r.tenant.fault({{"path", "/api/mixfont-generate/fj-busy"}, {"status", 200}, {"body", {{"status", "queued"}}}});
  r.tenant.fault({{"path", "/api/mixfont-generate/fj-busy"}, {"status", 200}, {"body", ""}});
  r.run();
  EXPECT_EQ(r.lines[2], "Server busy (no response), retrying…");
  EXPECT_EQ(r.lines[3], "Server busy (502), retrying…");
  EXPECT_EQ(r.lines[4], "Server busy (200), retrying…");
  EXPECT_EQ(r.lines[5], "Server busy (200), retrying…");
}

TEST(FontJob, OnlyAProcessingAnswerResetsTheCount) {
  {
    FontRun r;
    Value answers = Value::array();
    for (int i = 0; i < 59; ++i) answers.push_back({{"status", 502}, {"body", "<html>bad gateway</html>"}});
    answers.push_back({{"status", 200}, {"body", {{"status", "processing"}}}});
    for (int i = 0; i < 59; ++i) answers.push_back({{"status", 200}, {"body", {{"status", "queued"}}}});
    r.tenant.font(plan({{"jobId", "fj-59"}, {"polls", 0}, {"pollAnswers", answers}}));
    EXPECT_EQ(r.run().bytes, kFont);
  }
  {
    FontRun r;
    r.tenant.font(plan({{"jobId", "fj-60"}, {"polls", 0}}));
    r.tenant.fault({{"path", "/api/mixfont-generate/fj-60"}, {"status", 503}, {"body", ""}, {"times", 60}});
    VLError e = r.fails();
    EXPECT_STREQ(e.what(), "Lost contact with the server (font job fj-60). The font may still finish - check your balance before running it again.");
    EXPECT_EQ(e.status(), 0);
    EXPECT_EQ(r.lines.back(), "Server busy (503), retrying…");
    EXPECT_EQ(r.polls(), 60u);
  }
}

TEST(FontJob, ShowsElapsedTime) {
  FontRun r;
  r.tenant.font(plan({{"jobId", "fj-t"}, {"polls", 26}}));
  r.run();
  EXPECT_EQ(r.lines[27], "Making the font… 1:05");  // the 26th poll, 65 seconds in
  EXPECT_EQ(r.clock.sleeps.front(), 2.5);
}

TEST(FontJob, GivesUpAfterSevenMinutes) {
  FontRun r;
  r.tenant.font(plan({{"jobId", "fj-slow"}, {"final", "never"}}));
  VLError e = r.fails();
  EXPECT_EQ(std::string(e.what()),
            "Still waiting for font job fj-slow after 7 minutes. The server stops a font job at 5 minutes and "
            "refunds it; check your balance before running it again.");
  EXPECT_EQ(e.status(), 0);
  EXPECT_EQ(r.polls(), 169u);  // the deadline passes only after the poll at 420 seconds
}

TEST(FontJob, FinishedAnswersKeepTheSubmitsNameAndCharge) {
  struct Case {
    Value p;
    std::string name;
    long long charged;
  };
  const Case cases[] = {
      {{{"submitFontName", "From Submit"}, {"submitCharged", 3}}, "From Submit", 3},
      {{{"submitFontName", "From Submit"}, {"doneFontName", "From Done"}, {"submitCharged", 3}, {"doneCharged", 0}}, "From Done", 3},
      {{{"doneCharged", 7.9}, {"submitCharged", 3}}, "custom-font", 7},
  };
  for (const Case& k : cases) {
    FontRun r;
    Value p = k.p;
    p["jobId"] = "fj-n";
    p["polls"] = 0;
    r.tenant.font(plan(p));
    FontResult f = r.run();
    EXPECT_EQ(f.font_name, k.name);
    EXPECT_EQ(f.charged, k.charged);
  }
}

TEST(FontJob, AFinishedJobWithoutAFontFileFails) {
  FontRun r;
  r.tenant.font(plan({{"jobId", "fj-x"}, {"polls", 0}, {"noTtfUrl", true}}));
  VLError e = r.fails();
  EXPECT_STREQ(e.what(), "The font job fj-x finished without a font file.");
}

TEST(FontJob, ARefusedDownloadFailsWithItsStatus) {
  FontRun r;
  r.tenant.font(plan({{"mode", "immediate"}, {"downloadStatus", 403}}));
  VLError e = r.fails();
  EXPECT_STREQ(e.what(), "Could not download the font (403).");
  EXPECT_EQ(e.status(), 403);
}

TEST(FontJob, ABrokenDownloadReachesTheCallerAsItIs) {
  FontRun r;
  r.tenant.font(plan({{"mode", "immediate"}}));
  r.tenant.fault({{"path", "/fonts/*"}, {"action", "drop-during"}, {"times", 3}});
  EXPECT_THROW(r.run(), vl_platform::http::HttpFailure);
}

// A font download whose connection is reset in the middle of the body is made again: the font
// charged for arrives whole.
TEST(FontJob, ADownloadResetMidBodyIsTriedAgain) {
  for (int resets : {1, 2}) {
    SCOPED_TRACE(resets);
    FontRun r;
    r.tenant.font(plan({{"jobId", "fj-reset"}, {"polls", 1}, {"fontName", "Reset Sans"}}));
    r.tenant.fault({{"path", "/fonts/*"}, {"action", "reset-during"}, {"times", resets}});
    FontResult f = r.run();
    EXPECT_EQ(f.bytes, kFont);
    EXPECT_EQ(f.font_name, "Reset Sans");
    std::size_t downloads = 0;
    for (const Value& q : r.tenant.requests()) downloads += q["path"].get<std::string>().rfind("/fonts/", 0) == 0;
    EXPECT_EQ(downloads, static_cast<std::size_t>(resets + 1));
    EXPECT_EQ(r.lines.back(), "Downloading font…");
  }
}

// A font file that arrives cut short is no font: the download fails as a broken connection,
// however the answer was framed, once every attempt was cut.
TEST(FontJob, ADownloadCutShortFails) {
  const Value cuts[] = {
      {{"action", "drop-during"}, {"partialBytes", 40}},
      {{"action", "cut-chunked"}},
      {{"action", "cut-gzip"}},
      {{"action", "cut-gzip"}, {"chunked", true}},
  };
  for (Value cut : cuts) {
    FontRun r;
    r.tenant.font(plan({{"mode", "immediate"}}));
    cut["path"] = "/fonts/*";
    cut["times"] = DOWNLOAD_RETRY_ATTEMPTS;
    r.tenant.fault(cut);
    try {
      r.run();
      ADD_FAILURE() << cut.dump() << ": the font was taken as whole";
    } catch (const vl_platform::http::HttpFailure& f) {
      EXPECT_EQ(f.kind(), vl_platform::http::FailureKind::connection) << cut.dump();
    }
  }
}

TEST(FontJob, AnUnreadablePictureFailsAfterTheFirstLine) {
  FontRun r;
  EXPECT_THROW(r.client->generate_font(r.dir / "missing.png", [&](const std::string& l) { r.lines.push_back(l); }),
               std::filesystem::filesystem_error);
  EXPECT_EQ(r.lines, std::vector<std::string>{"Uploading image…"});
  EXPECT_TRUE(r.tenant.requests().empty());
}

TEST(FontJob, ASubmitErrorIsTheServicesError) {
  FontRun r;
  r.tenant.fault({{"path", "/api/mixfont-generate"}, {"status", 402}, {"body", {{"error", "Not enough credits for a font."}}}});
  VLError e = r.fails();
  EXPECT_STREQ(e.what(), "Not enough credits for a font.");
  EXPECT_EQ(e.status(), 402);
}

}  // namespace
}  // namespace vl_client::testing
