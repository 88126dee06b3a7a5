// Answers that the service cuts or inflates, read through the client over the fake backend:
// texts cut inside a character and numbers past a double's range still give the sign-in, the
// run, the failed job's refund and the font; an answer that costs far more in memory than its
// bytes is refused as one that is not JSON, while a large data URL still passes.

#include "service/fake_service.h"
#include "json/read.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace vl_client::testing {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";
const std::string kSubmit = "/api/generate-job";
const std::string kFontSubmit = "/api/mixfont-generate";

// Texts as the service sends them when it cuts them: JSON.stringify's lone surrogate, a byte
// that is not UTF-8, and a multi-byte character cut short; each with what the client reads.
struct CutText {
  std::string wire;  // as it stands inside the JSON text's quotes
  std::string read;
};
const CutText kCutTexts[] = {
    {"Ann \\ud83d", "Ann " + kReplacement},
    {"\\ude00Ann", kReplacement + "Ann"},
    {"Ann \xE9", "Ann " + kReplacement},
    {"Ann \xF0\x9F\x98", "Ann " + kReplacement + kReplacement + kReplacement},
};

TEST(CutAnswers, SignInReadsANameCutInsideACharacter) {
  for (const CutText& t : kCutTexts) {
    SCOPED_TRACE(t.wire);
    FakeService s;
    s.http.reply("POST", "/api/auth/login",
                 FakeReply::answer(200, R"({"token": "t1", "user": {"email": "a@example.test", "name": ")" + t.wire +
                                            R"(", "credits": 7}})"));
    const Account a = s.client->login("a@example.test", "pw");
    EXPECT_EQ(a.name, t.read);
    EXPECT_EQ(a.credits, 7);
    EXPECT_EQ(s.client->token(), std::optional<std::string>("t1"));
  }
}

TEST(CutAnswers, ANumberPastADoublesRangeDoesNotBlockTheSignIn) {
  const std::string bodies[] = {
      R"({"token": "t1", "user": {"email": "a@example.test", "credits": 5, "stats": {"ratio": 1e400}}})",
      R"({"token": "t1", "limits": [-1e400, 1e-400], "user": {"email": "a@example.test", "credits": 5}})",
      R"({"token": "t1", "user": {"email": "a@example.test", "credits": 1e400}})",
  };
  const long long credits[] = {5, 5, std::numeric_limits<long long>::max()};
  for (std::size_t i = 0; i < std::size(bodies); ++i) {
    SCOPED_TRACE(bodies[i]);
    FakeService s;
    s.http.reply("POST", "/api/auth/login", FakeReply::answer(200, bodies[i]));
    EXPECT_EQ(s.client->login("a@example.test", "pw").credits, credits[i]);
  }
}

struct CutJob : FakeService {
  vl_test::TempFolder dir;
  std::filesystem::path image = dir / "capture.png";
  CutJob() {
    signed_in();
    write_file(image, random_bytes(2000, 3));
    http.reply("POST", kSubmit, FakeReply::answer(200, R"({"jobId": "j"})"));
  }
  JobPayload run() {
    RunOptions o;
    o.on_status = on_status();
    return client->run_action(image, "a prompt", "cleanup", o);
  }
};

TEST(CutAnswers, ARunReadsALayerNameCutInsideACharacter) {
  for (const CutText& t : kCutTexts) {
    SCOPED_TRACE(t.wire);
    CutJob r;
    r.http.reply("GET", kSubmit + "/j",
                 FakeReply::answer(200, R"({"status": "completed", "layers": [{"name": "Background", "result": "data:image/png;base64,AAAA"}, {"name": ")" +
                                            t.wire + R"(", "result": "data:image/png;base64,BBBB"}]})"));
    const JobPayload p = r.run();
    ASSERT_EQ(p.layers.size(), 2u);
    EXPECT_EQ(p.layers[1].name, t.read);
    EXPECT_EQ(r.http.requests_to("GET", kSubmit + "/j").size(), 1u);  // done at the first poll
  }
}

TEST(CutAnswers, AFailedJobWithACutErrorTextFailsAtOnceWithItsRefund) {
  for (const CutText& t : kCutTexts) {
    SCOPED_TRACE(t.wire);
    CutJob r;
    r.http.reply("GET", kSubmit + "/j",
                 FakeReply::answer(200, R"({"status": "failed", "error": {"message": ")" + t.wire +
                                            R"(", "refunded": true, "creditsRefunded": 4}})"));
    const VLError e = error_of([&] { r.run(); });
    expect_error(e, {t.read, 0, true, 4});
    EXPECT_EQ(r.http.requests_to("GET", kSubmit + "/j").size(), 1u);
  }
}

TEST(CutAnswers, AFontWithACutNameIsDelivered) {
  const std::string font = std::string("\x00\x01\x00\x00", 4) + "glyphs";
  for (const CutText& t : kCutTexts) {
    SCOPED_TRACE(t.wire);
    FakeService s;
    s.signed_in();
    vl_test::TempFolder dir;
    write_file(dir / "lettering.png", random_bytes(1000, 5));
    s.http.reply("POST", kFontSubmit, FakeReply::answer(200, R"({"jobId": "f1", "charged": 3})"));
    s.http.reply("GET", kFontSubmit + "/f1",
                 FakeReply::answer(200, R"({"status": "done", "ttfUrl": "/fonts/f.ttf", "fontName": ")" + t.wire +
                                            R"("})"));
    s.http.always("GET", "/fonts/*", FakeReply::answer(200, font, "font/ttf"));
    const FontResult f = s.client->generate_font(dir / "lettering.png", s.on_status());
    EXPECT_EQ(f.font_name, t.read);
    EXPECT_EQ(f.bytes, font);
    EXPECT_EQ(f.charged, 3);
  }
}

// A list of `n` empty objects: about three bytes of text each, some forty bytes of memory each
// once read.
std::string empty_objects(std::size_t n) {
  std::string text = "[";
  text.reserve(3 * n + 2);
  for (std::size_t i = 0; i < n; ++i) text += i == 0 ? "{}" : ",{}";
  return text + "]";
}

TEST(InflatedAnswers, AnAnswerOfMoreValuesThanTheBoundIsNotJson) {
  FakeService s;
  s.signed_in();
  s.http.reply("GET", "/api/user/sync",
               FakeReply::answer(200, R"({"user": {"email": "a@example.test", "credits": 2, "history": )" +
                                          empty_objects(vl_json::MAX_JSON_VALUES) + "}}"));
  expect_error(error_of([&] { s.client->sync(); }), {"Session expired. Please sign in again."});
  EXPECT_EQ(s.client->token(), std::optional<std::string>("tok-1"));

  // The same refused as an error answer: its message cannot be read.
  s.http.reply("GET", "/api/user/sync",
               FakeReply::answer(500, R"({"error": {"message": "Busy."}, "trace": )" +
                                          empty_objects(vl_json::MAX_JSON_VALUES) + "}"));
  expect_error(error_of([&] { s.client->sync(); }), {"Request failed (500).", 500});
}

TEST(InflatedAnswers, ALargeDataUrlResultPasses) {
  const std::string url = "data:image/png;base64," + std::string(100 * 1000 * 1000, 'A');
  CutJob r;
  r.http.reply("GET", kSubmit + "/j", FakeReply::answer(200, R"({"status": "completed", "result": ")" + url + "\"}"));
  EXPECT_EQ(r.run().result.size(), url.size());
}

}  // namespace
}  // namespace vl_client::testing
