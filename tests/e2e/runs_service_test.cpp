// Runs through /call, as the panel makes them: the real engine process, the stand-in web service
// over HTTPS and the simulated Illustrator, whose document lives in a scene file that the test
// writes before the run and reads after it.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/e2e/harness.h"
#include "text/path_utf8.h"

namespace vl_e2e {
namespace {

const std::string ELLIPSIS = "\xE2\x80\xA6";
const std::string ARROW = "\xE2\x86\x92 ";
const Json SQUARE_BOUNDS = Json::array({100, 500, 300, 300});

// A document of one artboard with a 200 x 200 pt square at (100, 500), selected.
class Scene {
 public:
  explicit Scene(const fs::path& file) : file_(file) {
    Json square = {{"id", 1}, {"kind", "rect"}, {"bounds", SQUARE_BOUNDS}, {"fill", "#c83232"}};
    Json doc = {{"name", "Poster.ai"},
                {"artboards", Json::array({{{"name", "Artboard 1"}, {"rect", Json::array({0, 792, 612, 0})}}})},
                {"items", Json::array({square})},
                {"selection", Json::array({1})}};
    std::ofstream(file_, std::ios::binary) << Json{{"documents", Json::array({doc})}}.dump(2);
  }
  Json items() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return Json::parse(s.str())["documents"][0]["items"];
  }
  Json selection() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return Json::parse(s.str())["documents"][0]["selection"];
  }
  std::map<std::string, std::string> environment() const { return {{"VL_SIM_ILLUSTRATOR_SCENE", vl_text::utf8_of(file_)}}; }

 private:
  fs::path file_;
};

// One world with a signed-in engine and a document with art selected.
class RunsE2E : public ::testing::Test {
 protected:
  explicit RunsE2E(std::map<std::string, std::string> extra = {}) : scene_(world_.home() / "scene.json") {
    EngineOptions options;
    options.environment = scene_.environment();
    for (auto& [k, v] : extra) options.environment[k] = v;
    engine_ = &world_.start_engine(options);
    world_.sign_in(*engine_);
  }

  // Queues a run and waits for its end.
  Finished run(const Json& kind, const Json& params) {
    Json answer = engine_->result("run", Json::array({kind, params}));
    EXPECT_EQ(answer, Json({{"ok", true}})) << answer.dump();
    return engine_->wait_done();
  }
  Json await_quote() {
    return engine_->poll_until([](const Json& r) { return !r["quote"].is_null(); })["quote"];
  }
  std::size_t generation_requests() { return world_.service().requests_to("POST", "/api/generate-job").size(); }

  E2E world_;
  Scene scene_;
  Engine* engine_ = nullptr;
};

TEST_F(RunsE2E, EveryRunKindGoesToAPlacedResult) {
  struct Case {
    Json kind;
    Json params;
    std::string label;
    std::string id;
  };
  const Case cases[] = {
      {"action", {{"id", "vellora-1"}}, "Vellora 1", "vellora-1"},
      {"remove", {{"exclude", "no-text-logo"}}, "Choose what to remove", "choose-what-to-remove"},
      {"custom", {{"prompt", "Make the square blue"}}, "My prompt", "custom-prompt"},
      {"bgremove", nullptr, "Background Remover", "bg-remover"},
      {"menu", {{"key", "crisp-upscale"}}, "Crisp Upscale", "upscale-crisp-upscale"},
  };
  long long credits = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The stand-in answers at once with the uploaded capture itself.
    world_.service().plan_jobs({{"mode", "immediate"}, {"cost", 2}});
    Json params = c.params.is_null() ? Json(nullptr) : c.params;
    if (params.is_object()) params["ppi"] = 72;
    Finished f = run(c.kind, params);
    credits -= 2;

    ASSERT_EQ(f.done["ok"], true) << f.done.dump();
    const std::string file = f.done["files"][0];
    EXPECT_EQ(fs::path(file).filename().string().rfind(c.id + "-", 0), 0u) << file;
    EXPECT_TRUE(fs::exists(file));
    // The RunResult's keys in their order.
    EXPECT_EQ(f.done.dump(), Json({{"ok", true},
                                   {"layers", 0},
                                   {"files", Json::array({file})},
                                   {"account", {{"email", "ann@example.com"}, {"credits", credits}}}})
                                 .dump());
    EXPECT_EQ(f.lines, (std::vector<std::string>{ARROW + c.label, "Capturing from Illustrator" + ELLIPSIS,
                                                 "Running the action" + ELLIPSIS, "Uploading artwork" + ELLIPSIS,
                                                 "Placing the result back" + ELLIPSIS,
                                                 "Done. Result placed. Saved: " + file}));
    Json placed = scene_.items().back();
    EXPECT_EQ(placed["kind"], "placed");
    EXPECT_EQ(placed["name"], "VL " + c.label);
    EXPECT_EQ(placed["bounds"], SQUARE_BOUNDS);
    EXPECT_EQ(fs::path(placed["file"].get<std::string>()).filename(), fs::path(file).filename());
  }
  EXPECT_EQ(scene_.items().size(), 1 + std::size(cases));
  // The last result is revealed: it alone is selected.
  EXPECT_EQ(scene_.selection(), Json::array({scene_.items().back()["id"]}));
}

TEST_F(RunsE2E, AResultThatComesAsAUrlIsDownloadedAndPlaced) {
  // The stand-in hosts the echoed capture and answers its address instead of a data URL.
  world_.service().plan_jobs({{"mode", "immediate"}, {"resultAs", "url"}});
  Finished f = run("action", {{"id", "vellora-2"}, {"ppi", 72}});
  ASSERT_EQ(f.done["ok"], true) << f.done.dump();
  const std::string file = f.done["files"][0];
  const std::string bytes = vl_test::read_file(file);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  bool downloaded = false;
  for (const auto& r : world_.service().requests()) {
    downloaded = downloaded || (r["method"] == "GET" && r["path"].get<std::string>().rfind("/files/", 0) == 0);
  }
  EXPECT_TRUE(downloaded);
  Json placed = scene_.items().back();
  EXPECT_EQ(placed["name"], "VL Vellora 2");
  EXPECT_EQ(placed["bounds"], SQUARE_BOUNDS);
}

// A result download whose connection is reset in the middle of the body is made again: the
// paid result is written and placed, whether it is one image or a layer of a stack.
TEST_F(RunsE2E, ADownloadResetMidBodyIsMadeAgainAndTheResultPlaced) {
  auto file_downloads = [this] {
    Json out = Json::array();
    for (const auto& r : world_.service().requests()) {
      if (r["method"] == "GET" && r["path"].get<std::string>().rfind("/files/", 0) == 0) out.push_back(r);
    }
    return out;
  };
  world_.service().plan_jobs({{"mode", "immediate"}, {"resultAs", "url"}, {"cost", 3}});
  world_.service().script({{"path", "/files/*"}, {"action", "reset-during"}});
  Finished f = run("action", {{"id", "vellora-2"}, {"ppi", 72}});
  ASSERT_EQ(f.done["ok"], true) << f.done.dump();
  const std::string file = f.done["files"][0];
  const std::string bytes = vl_test::read_file(file);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(f.done["account"]["credits"], 97);
  Json downloads = file_downloads();
  ASSERT_EQ(downloads.size(), 2u);
  EXPECT_EQ(downloads[0]["fault"], "reset-during");
  EXPECT_EQ(downloads[0]["path"], downloads[1]["path"]);
  EXPECT_EQ(scene_.items().back()["name"], "VL Vellora 2");

  // Layers given as URLs: the download of the second layer is reset.
  world_.service().clear_requests();
  world_.service().plan_jobs({{"mode", "immediate"},
                              {"resultAs", "url"},
                              {"recoveryId", "rec_reset"},
                              {"layers", Json::array({{{"name", "Background"}, {"result", "echo"}},
                                                      {{"name", "Logo"}, {"result", "echo"}}})}});
  world_.service().script({{"path", "/files/*"}, {"action", "reset-during"}, {"skip", 1}});
  f = run("action", {{"id", "convert-to-layers"}, {"ppi", 72}});
  ASSERT_EQ(f.done["ok"], true) << f.done.dump();
  ASSERT_EQ(f.done["files"].size(), 2u);
  for (const auto& layer : f.done["files"]) {
    EXPECT_EQ(vl_test::read_file(layer.get<std::string>()).substr(0, 8), "\x89PNG\r\n\x1a\n");
  }
  EXPECT_EQ(file_downloads().size(), 3u);
  EXPECT_EQ(world_.service().state()["recoveries"]["rec_reset"]["acked"], true);
}

TEST_F(RunsE2E, ConvertToLayersPlacesThreeLayersAtTheirBoxesAndAcknowledgesTheRun) {
  // A polled job: the client's status lines come between the engine's.
  world_.service().plan_jobs({{"polls", 1},
                              {"recoveryId", "rec_layers"},
                              {"layers", Json::array({{{"name", "Background"}, {"result", "echo"}},
                                                      {{"name", "Logo"},
                                                       {"result", "echo"},
                                                       {"boundingBox", Json::array({0.25, 0.25, 0.75, 0.5})}},
                                                      {{"name", "Text"},
                                                       {"result", "echo"},
                                                       {"boundingBox", Json::array({0, 0.5, 0.5, 1})}}})}});
  Finished f = run("action", {{"id", "convert-to-layers"}, {"ppi", 72}});
  ASSERT_EQ(f.done["ok"], true) << f.done.dump();
  ASSERT_EQ(f.done["files"].size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const std::string name = fs::path(f.done["files"][i].get<std::string>()).filename().string();
    EXPECT_EQ(name.substr(name.size() - 7), "-0" + std::to_string(i) + ".png") << name;
  }
  EXPECT_EQ(f.done["layers"], 3);

  ASSERT_GE(f.lines.size(), 9u);
  EXPECT_EQ(std::vector<std::string>(f.lines.begin(), f.lines.begin() + 4),
            (std::vector<std::string>{ARROW + "Convert to Layers", "Capturing from Illustrator" + ELLIPSIS,
                                      "Running the action" + ELLIPSIS, "Uploading artwork" + ELLIPSIS}));
  EXPECT_EQ(f.lines[4].rfind("Processing" + ELLIPSIS + " 0:0", 0), 0u) << f.lines[4];
  EXPECT_EQ(std::vector<std::string>(f.lines.end() - 4, f.lines.end()),
            (std::vector<std::string>{"Placing layer 1 of 3" + ELLIPSIS, "Placing layer 2 of 3" + ELLIPSIS,
                                      "Placing layer 3 of 3" + ELLIPSIS,
                                      "Done. 3 layers placed - save the document to keep them."}));

  Json items = scene_.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1]["name"], "Background");
  EXPECT_EQ(items[1]["bounds"], SQUARE_BOUNDS);
  EXPECT_EQ(items[2]["name"], "Logo");
  EXPECT_EQ(items[2]["bounds"], Json::array({150, 450, 250, 400}));
  EXPECT_EQ(items[3]["name"], "Text");
  EXPECT_EQ(items[3]["bounds"], Json::array({100, 400, 200, 300}));
  EXPECT_EQ(scene_.selection(), Json::array({items[3]["id"]}));
  EXPECT_EQ(world_.service().state()["recoveries"]["rec_layers"]["acked"], true);
}

TEST_F(RunsE2E, AutoVectorizePlacesTheSvgAsArtwork) {
  world_.service().plan_jobs(
      {{"mode", "immediate"},
       {"svg", R"(<svg xmlns="http://www.w3.org/2000/svg" width="100" height="100">)"
               R"(<rect x="0" y="0" width="50" height="100" fill="#00ff00"/><circle cx="75" cy="50" r="20"/></svg>)"}});
  Finished f = run("menu", {{"key", "auto-vectorize"}, {"ppi", 72}});
  ASSERT_EQ(f.done["ok"], true) << f.done.dump();
  const std::string file = f.done["files"][0];
  EXPECT_EQ(file.substr(file.size() - 11), "-result.svg");
  EXPECT_EQ(std::vector<std::string>(f.lines.end() - 3, f.lines.end()),
            (std::vector<std::string>{"Saving the vector result" + ELLIPSIS, "Placing the vector result" + ELLIPSIS,
                                      "Done. Result placed. Saved: " + file}));
  Json placed = scene_.items().back();
  EXPECT_EQ(placed["kind"], "group");
  EXPECT_EQ(placed["items"].size(), 2u);
  EXPECT_EQ(placed["name"], "VL Auto Vectorize 1");
  EXPECT_EQ(placed["bounds"], SQUARE_BOUNDS);
}

TEST_F(RunsE2E, APricedRunWaitsForTheQuoteToBeConfirmedOrDeclined) {
  // Confirmed: priced on the capture's size, then run with that scale.
  world_.service().plan_jobs({{"mode", "immediate"}, {"cost", 9}});
  ASSERT_EQ(engine_->result("run", Json::array({"menu", {{"key", "hifi-v3"}, {"scale", 4}, {"ppi", 72}}}))["ok"],
            true);
  EXPECT_EQ(await_quote().dump(), Json({{"w", 800},
                                        {"h", 800},
                                        {"mp", 0.6},
                                        {"blocks", 1},
                                        {"cr", 9},
                                        {"scale", 4},
                                        {"mpPerBlock", 24},
                                        {"crPerBlock", 9}})
                                      .dump());
  EXPECT_EQ(generation_requests(), 0u);
  EXPECT_EQ(engine_->result("answer_quote", Json::array({true})), Json({{"ok", true}}));
  Finished f = engine_->wait_done();
  ASSERT_EQ(f.done["ok"], true) << f.done.dump();
  EXPECT_EQ(f.done["account"]["credits"], 91);
  auto sent = world_.service().requests_to("POST", "/api/generate-job");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["json"]["options"], Json({{"topazScaleFactor", 4}}));
  EXPECT_EQ(f.lines[2], "Waiting for you to confirm 9 CR" + ELLIPSIS);

  // Declined: cancelled, nothing sent, nothing placed, the quote gone.
  const std::size_t items = scene_.items().size();
  ASSERT_EQ(engine_->result("run", Json::array({"menu", {{"key", "hifi-v3"}, {"ppi", 72}}}))["ok"], true);
  await_quote();
  engine_->result("answer_quote", Json::array({false}));
  f = engine_->wait_done();
  EXPECT_EQ(f.done.dump(), R"({"ok":true,"cancelled":true})");
  EXPECT_EQ(f.lines.back(), "Cancelled - no credits used.");
  EXPECT_EQ(generation_requests(), 1u);
  EXPECT_EQ(scene_.items().size(), items);
  EXPECT_TRUE(engine_->poll()["quote"].is_null());
}

class UnansweredQuoteE2E : public RunsE2E {
 protected:
  UnansweredQuoteE2E() : RunsE2E({{"VL_ENGINE_TEST_QUOTE_WAIT_MS", "1500"}}) {}
};

TEST_F(UnansweredQuoteE2E, AQuoteLeftUnansweredCancelsTheRun) {
  ASSERT_EQ(engine_->result("run", Json::array({"menu", {{"key", "hifi-v3"}, {"ppi", 72}}}))["ok"], true);
  Finished f = engine_->wait_done();
  EXPECT_EQ(f.done.dump(), R"({"ok":true,"cancelled":true})");
  EXPECT_EQ(std::vector<std::string>(f.lines.end() - 2, f.lines.end()),
            (std::vector<std::string>{"Waiting for you to confirm 9 CR" + ELLIPSIS, "Cancelled - no credits used."}));
  EXPECT_EQ(generation_requests(), 0u);
  // The capture stays in the results folder.
  bool capture = false;
  for (const auto& e : fs::directory_iterator(engine_->result_dir())) {
    capture = capture || e.path().filename().string().find("-input.png") != std::string::npos;
  }
  EXPECT_TRUE(capture);
}

TEST_F(RunsE2E, ARefreshThatFailsAfterTheRunGivesAccountNull) {
  world_.service().plan_jobs({{"mode", "immediate"}});
  world_.service().script({{"method", "GET"}, {"path", "/api/user/sync"}, {"status", 503},
                           {"body", {{"error", "Maintenance."}}}});
  Finished f = run("bgremove", {{"ppi", 72}});
  EXPECT_EQ(f.done["ok"], true) << f.done.dump();
  ASSERT_TRUE(f.done.contains("account"));
  EXPECT_TRUE(f.done["account"].is_null());
  // The session survives a refresh that met no 401.
  EXPECT_EQ(engine_->result("refresh_account")["ok"], true);
}

TEST_F(RunsE2E, ASecondRunAndTheStatusCheckWhileARunIsBusy) {
  world_.service().plan_jobs({{"mode", "immediate"}});
  world_.service().script({{"method", "POST"}, {"path", "/api/generate-job"}, {"action", "delay"}, {"delayMs", 1500}});
  ASSERT_EQ(engine_->result("run", Json::array({"action", {{"id", "vellora-2"}, {"ppi", 72}}}))["ok"], true);
  EXPECT_EQ(engine_->call("run", Json::array({"bgremove"})).body,
            R"({"result": {"ok": false, "message": "Vellora 2 is still running."}})");
  EXPECT_EQ(engine_->call("font_generate").body,
            R"({"result": {"ok": false, "message": "Vellora 2 is still running."}})");
  EXPECT_EQ(engine_->call("illustrator_status").body, R"({"result": {"connected": true, "busy": true}})");
  Finished f = engine_->wait_done();
  EXPECT_EQ(f.done["ok"], true) << f.done.dump();
  EXPECT_EQ(generation_requests(), 1u);
  EXPECT_EQ(engine_->result("illustrator_status")["connected"], true);
}

TEST_F(RunsE2E, AServiceThatGoesAwayDuringTheRunEndsItWithASentence) {
  world_.service().script({{"method", "POST"}, {"path", "/api/generate-job"}, {"action", "delay"}, {"delayMs", 1500}});
  ASSERT_EQ(engine_->result("run", Json::array({"action", {{"id", "vellora-1"}, {"ppi", 72}}}))["ok"], true);
  engine_->poll_until([](const Json& r) {
    for (const auto& l : r["lines"]) {
      if (l == "Uploading artwork" + ELLIPSIS) return true;
    }
    return false;
  });
  world_.service().stop();
  Finished f = engine_->wait_done();
  ASSERT_EQ(f.done["ok"], false) << f.done.dump();
  const std::string error = f.done["error"];
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(f.lines.back(), "Failed: " + error);
  // Nothing was placed; the capture stays; the engine keeps serving and keeps the session.
  EXPECT_EQ(scene_.items().size(), 1u);
  EXPECT_EQ(engine_->result("poll")["busy"], "");
  EXPECT_TRUE(engine_->state()["token"].is_string());
  EXPECT_NE(engine_->state()["token"], "");
  bool capture = false, result = false;
  for (const auto& e : fs::directory_iterator(engine_->result_dir())) {
    const std::string name = e.path().filename().string();
    capture = capture || name.find("-input.png") != std::string::npos;
    result = result || name.find("-result") != std::string::npos;
  }
  EXPECT_TRUE(capture);
  EXPECT_FALSE(result);
}

TEST_F(RunsE2E, RefusalsComeBackInPlainWords) {
  const std::pair<Json, const char*> cases[] = {
      {Json::array({"upscale"}), R"({"result": {"ok": false, "message": "Unknown run kind: upscale"}})"},
      {Json::array({"action", {{"id", "nope"}}}), R"({"result": {"ok": false, "message": "Unknown action: nope"}})"},
      {Json::array({"remove", {{"exclude", "NO-LOGO"}}}),
       R"({"result": {"ok": false, "message": "Unknown removal option."}})"},
      {Json::array({"custom", {{"prompt", " \n "}}}),
       R"({"result": {"ok": false, "message": "Type an instruction first."}})"},
      {Json::array({"menu", {{"key", "x"}}}), R"({"result": {"ok": false, "message": "Unknown upscale entry: x"}})"},
  };
  for (const auto& [args, answer] : cases) EXPECT_EQ(engine_->call("run", args).body, answer) << args.dump();
  Reply bad = engine_->call("run", Json::array({"bgremove", Json::array({1})}));
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(engine_->result("poll")["busy"], "");
  EXPECT_EQ(generation_requests(), 0u);
}

}  // namespace
}  // namespace vl_e2e
