// The billed run job from the panel's `run` to the placed result: captures and placements go
// through the real bridge into the simulated Illustrator, while the web service is a fake that
// answers what each case needs (the stand-in service is exercised by the black-box tests).

#include "engine/run_rules.h"
#include "engine/api_test_support.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "engine/api.h"
#include "engine/api_test_peer.h"
#include "engine/fake_job_service.h"
#include "engine/errors.h"
#include "engine/result_files.h"
#include "engine/wire.h"
#include "service/base64.h"
#include "service/data_url.h"
#include "standins/illustrator/testing.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "text/path_utf8.h"
#include "upscaler/sizes.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;

const std::string ELLIPSIS = "\xE2\x80\xA6";
const std::string ARROW = "\xE2\x86\x92 ";

// What the fake web service was asked, in order.
struct ServiceLog {
  std::vector<std::string> calls;  // "run", "ack <id>", "refresh"
  std::vector<ActionSpec> actions;
  std::vector<fs::path> captures;
};

class RunJobTest : public ::testing::Test {
 protected:
  RunJobTest() : api_(files(), seams()) { api_.client().set_token(std::string("session")); }

  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }



  ApiSeams seams() {
    ApiSeams s;
    s.quote_wait = 10s;
    s.job_service = fake_service();
    s.refresh_after_job = [this] {
      log_.calls.push_back("refresh");
      return refresh_;
    };
    return s;
  }

  std::shared_ptr<JobService> fake_service() {
    auto s = std::make_shared<FakeJobService>();
    s->on_run_action = [this](const fs::path& capture, const ActionSpec& action, const vl_client::StatusFn& say) {
      log_.calls.push_back("run");
      log_.actions.push_back(action);
      log_.captures.push_back(capture);
      say("Uploading artwork" + ELLIPSIS);
      say("Processing" + ELLIPSIS + " 0:03");
      if (answer_) return answer_();
      return payload_;
    };
    s->on_save_result = [](const std::string& result, const fs::path& out) { vl_client::decode_image(result, out); };
    s->on_ack_recovery = [this](const std::string& id) { log_.calls.push_back("ack " + id); };
    return s;
  }

  // A PNG of `w` x `h` pixels as the data URL in which results arrive.
  std::string png_url(int w, int h) {
    fs::path file = dir_ / ("image-" + std::to_string(++images_) + ".png");
    sim_illustrator::testing::write_solid_png(file, w, h, {0, 90, 200});
    return vl_client::encode_image(file);
  }

  // Runs `kind` with `params` through `run` to its end; answers every line said.
  std::vector<std::string> run_to_end(const Value& kind, const Value& params) {
    Value answer = api_.run(kind, params);
    EXPECT_EQ(to_wire(answer), R"({"ok": true})");
    return finish();
  }
  std::vector<std::string> finish() {
    std::vector<std::string> lines;
    done_ = testing::poll_until_done(api_, lines);
    return lines;
  }

  // The single file of the results folder whose name ends with `suffix`.
  fs::path result_file(const std::string& suffix) {
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(dir_ / "results")) {
      std::string name = vl_text::utf8_of(e.path().filename());
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        found.push_back(e.path());
      }
    }
    EXPECT_EQ(found.size(), 1u) << suffix;
    return found.empty() ? fs::path() : found.front();
  }

  static Value document(const SceneFile& scene) { return scene.read()["documents"][0]; }

  vl_test::TempFolder dir_;
  Api api_;
  // Made reachable on the worker thread, where the job's automation calls run.
  testing::SimulatedIllustrator sim_{api_};
  ServiceLog log_;
  vl_client::JobPayload payload_;
  std::function<vl_client::JobPayload()> answer_;
  Value refresh_ = Value{{"ok", true}, {"account", {{"email", "ann@example.com"}, {"credits", 91}}}};
  Value done_;
  int images_ = 0;
};

// A 200 x 200 pt square at (100, 500), selected: captured at 72 ppi it is 200 pixels wide.
Value square_document() {
  return one_document({{{"id", 1}, {"kind", "rect"}, {"bounds", {100, 500, 300, 300}}, {"fill", "#c83232"}}}, {1});
}

TEST_F(RunJobTest, ConvertToLayersPlacesEachLayerAtItsBoxAndRevealsOnlyTheLast) {
  SceneFile scene(square_document());
  payload_.layers = {
      // No box: over the whole capture, at its own width over the capture's.
      {"Background", png_url(200, 200), nullptr},
      // A box in fractions of the picture, y down: placed at that box, unscaled.
      {"Logo", png_url(50, 25), Value::array({0.25, 0.25, 0.75, 0.5})},
      {"Text", png_url(400, 400), nullptr},
  };
  payload_.recovery_id = "rec_1";

  auto lines = run_to_end("action", Value{{"id", "convert-to-layers"}, {"ppi", 72}, {"provider", "fal"}});

  EXPECT_EQ(lines, (std::vector<std::string>{
                       ARROW + "Convert to Layers", "Capturing from Illustrator" + ELLIPSIS,
                       "Running the action" + ELLIPSIS, "Uploading artwork" + ELLIPSIS,
                       "Processing" + ELLIPSIS + " 0:03", "Placing layer 1 of 3" + ELLIPSIS,
                       "Placing layer 2 of 3" + ELLIPSIS, "Placing layer 3 of 3" + ELLIPSIS,
                       "Done. 3 layers placed - save the document to keep them."}));
  std::vector<std::string> files;
  for (const char* n : {"-00.png", "-01.png", "-02.png"}) files.push_back(vl_text::utf8_of(result_file(n)));
  // The RunResult's keys in their order, after the worker's ok.
  EXPECT_EQ(to_wire(done_), to_wire(Value{{"ok", true},
                                          {"layers", 3},
                                          {"files", files},
                                          {"account", {{"email", "ann@example.com"}, {"credits", 91}}}}));
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"run", "ack rec_1", "refresh"}));
  // Convert to Layers sends neither provider nor model, whatever the panel chose.
  EXPECT_FALSE(log_.actions[0].provider.has_value());
  EXPECT_EQ(log_.captures[0], result_file("-input.png"));

  Value items = scene.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[1]["name"], "Background");
  EXPECT_EQ(items[1]["bounds"], Value({100, 500, 300, 300}));
  EXPECT_EQ(items[2]["name"], "Logo");
  EXPECT_EQ(items[2]["bounds"], Value({150, 450, 250, 400}));
  EXPECT_EQ(items[3]["name"], "Text");
  EXPECT_EQ(items[3]["bounds"], Value({100, 500, 500, 100}));
  EXPECT_EQ(items[3]["file"], vl_text::utf8_of(fs::absolute(files[2])));
  EXPECT_EQ(document(scene)["selection"], Value::array({items[3]["id"]}));
}

TEST_F(RunJobTest, ASingleImageIsPlacedOverTheCaptureScaledByItsWidth) {
  SceneFile scene(square_document());
  payload_.result = png_url(800, 800);

  // Without reveal nothing is selected or shown: the user's selection stays.
  auto lines = run_to_end("bgremove", Value{{"ppi", 72}, {"reveal", nullptr}, {"provider", "openai"}});

  fs::path result = result_file("-result.png");
  EXPECT_EQ(vl_text::utf8_of(result.filename()).rfind("bg-remover-", 0), 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{ARROW + "Background Remover", "Capturing from Illustrator" + ELLIPSIS,
                                             "Running the action" + ELLIPSIS, "Uploading artwork" + ELLIPSIS,
                                             "Processing" + ELLIPSIS + " 0:03", "Placing the result back" + ELLIPSIS,
                                             "Done. Result placed. Saved: " + vl_text::utf8_of(result)}));
  EXPECT_EQ(to_wire(done_), to_wire(Value{{"ok", true},
                                          {"layers", 0},
                                          {"files", Value::array({vl_text::utf8_of(result)})},
                                          {"account", {{"email", "ann@example.com"}, {"credits", 91}}}}));
  EXPECT_EQ(log_.actions[0].provider, "fal");
  // No recovery id: the acknowledgement is asked with the empty id, which sends nothing.
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"run", "ack ", "refresh"}));

  Value placed = scene.items().back();
  EXPECT_EQ(placed["name"], "VL Background Remover");
  EXPECT_EQ(placed["bounds"], Value({100, 500, 900, -300}));
  EXPECT_EQ(document(scene)["selection"], Value({1}));
}

TEST_F(RunJobTest, AVectorResultIsSavedAsSvgAndImportedUnderTheSmallerBudget) {
  SceneFile scene(square_document());
  payload_.result = "data:image/svg+xml;base64," +
                    std::string("PHN2ZyB4bWxucz0iaHR0cDovL3d3dy53My5vcmcvMjAwMC9zdmciIHdpZHRoPSIxMDAiIGhlaWdodD0iMTAw"
                                "Ij48cmVjdCB4PSIwIiB5PSIwIiB3aWR0aD0iMTAwIiBoZWlnaHQ9IjEwMCIgZmlsbD0iIzAwZmYwMCIvPjwv"
                                "c3ZnPg==");

  // 200 pt at 1200 ppi is 3333 pixels a side, past the vectorize budget of 4 megapixels.
  auto lines = run_to_end("menu", Value{{"key", "auto-vectorize"}, {"ppi", 1200}});

  fs::path capture = result_file("-input.png");
  fs::path svg = result_file("-result.svg");
  ASSERT_EQ(lines.size(), 9u) << to_wire(Value(lines));
  auto [w, h] = local_upscale::png_size(capture);
  EXPECT_LE(w * h, VECTORIZE_MAX_PIXELS);
  EXPECT_GT(w, 1900);
  EXPECT_EQ(lines[2], reduced_capture_line(w, h, static_cast<std::int64_t>(fs::file_size(capture))));
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 6, lines.end()),
            (std::vector<std::string>{"Saving the vector result" + ELLIPSIS, "Placing the vector result" + ELLIPSIS,
                                      "Done. Result placed. Saved: " + vl_text::utf8_of(svg)}));
  EXPECT_EQ(to_wire(done_["files"]), to_wire(Value::array({vl_text::utf8_of(svg)})));
  EXPECT_EQ(done_["layers"], 0);

  Value placed = scene.items().back();
  EXPECT_EQ(placed["kind"], "rect");
  EXPECT_EQ(placed["name"], "VL Auto Vectorize 1");
  EXPECT_EQ(placed["bounds"], Value({100, 500, 300, 300}));
  EXPECT_EQ(document(scene)["selection"], Value::array({placed["id"]}));
}

TEST_F(RunJobTest, APricedRunSendsNothingUntilThePriceIsConfirmed) {
  SceneFile scene(square_document());
  payload_.result = png_url(400, 400);

  // Confirmed: the run goes on with the scale it was priced at.
  ASSERT_EQ(api_.run("menu", Value{{"key", "hifi-v3"}, {"scale", 4}, {"ppi", 72}})["ok"], true);
  Value quote;
  vl_test::wait_until([this, &quote] { return !(quote = api_.poll()["quote"]).is_null(); }, "the quote", 2ms);
  EXPECT_EQ(to_wire(quote),
            R"({"w": 800, "h": 800, "mp": 0.6, "blocks": 1, "cr": 9, "scale": 4, "mpPerBlock": 24, "crPerBlock": 9})");
  EXPECT_TRUE(log_.calls.empty());
  api_.answer_quote(true);
  finish();
  EXPECT_EQ(done_["ok"], true) << to_wire(done_);
  EXPECT_EQ(done_["layers"], 0);
  ASSERT_EQ(log_.actions.size(), 1u);
  EXPECT_EQ(to_wire(*log_.actions[0].options), R"({"topazScaleFactor": 4})");

  // Declined: the job ends well as cancelled, its capture kept, nothing sent.
  log_ = {};
  fs::remove_all(dir_ / "results");
  ASSERT_EQ(api_.run("menu", Value{{"key", "hifi-v3"}, {"ppi", 72}})["ok"], true);
  ASSERT_TRUE(vl_test::wait_until([this] { return !api_.poll()["quote"].is_null(); }, "the quote"));
  api_.answer_quote(false);
  auto lines = finish();
  EXPECT_EQ(to_wire(done_), R"({"ok": true, "cancelled": true})");
  EXPECT_EQ(lines.back(), "Cancelled - no credits used.");
  EXPECT_TRUE(log_.calls.empty());
  EXPECT_TRUE(fs::exists(result_file("-input.png")));
  EXPECT_TRUE(api_.poll()["quote"].is_null());
}

TEST_F(RunJobTest, AFailureEndsTheRunWhereItHappensAndKeepsWhatWasWritten) {
  SceneFile scene(square_document());

  // The service goes away during the job: nothing is placed, acknowledged or refreshed.
  answer_ = []() -> vl_client::JobPayload {
    throw vl_client::VLError("Could not reach the Vellora server: connection refused", {.connection = true});
  };
  auto lines = run_to_end("custom", Value{{"prompt", "  make it blue\n"}, {"ppi", 72}});
  EXPECT_EQ(to_wire(done_), R"({"ok": false, "error": "Could not reach the Vellora server: connection refused"})");
  EXPECT_EQ(lines.back(), "Failed: Could not reach the Vellora server: connection refused");
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"run"}));
  EXPECT_EQ(log_.actions[0].prompt, "make it blue");
  EXPECT_TRUE(fs::exists(result_file("-input.png")));
  EXPECT_EQ(scene.items().size(), 1u);

  // A layer that cannot be written: the layer placed before it stays, the run is not
  // acknowledged, so the service keeps it recoverable.
  answer_ = nullptr;
  log_ = {};
  payload_.layers = {{"Background", png_url(200, 200), nullptr}, {"Broken", "", nullptr}};
  payload_.recovery_id = "rec_2";
  lines = run_to_end("action", Value{{"id", "convert-to-layers"}, {"ppi", 72}});
  EXPECT_EQ(to_wire(done_), R"({"ok": false, "error": "The server returned an empty result."})");
  EXPECT_EQ(lines.back(), "Failed: The server returned an empty result.");
  EXPECT_EQ(log_.calls, (std::vector<std::string>{"run"}));
  EXPECT_TRUE(fs::exists(result_file("-00.png")));
  EXPECT_EQ(scene.items().size(), 2u);

  // Illustrator with nothing selected: the bridge's sentence, and no request at all.
  log_ = {};
  SceneFile empty(one_document({}));
  lines = run_to_end("action", Value{{"id", "vellora-1"}});
  EXPECT_EQ(done_["ok"], false);
  EXPECT_EQ(lines.back(), "Failed: " + done_["error"].get<std::string>());
  EXPECT_TRUE(log_.calls.empty());
}

TEST_F(RunJobTest, ARefreshThatFailsAfterARunLeavesTheAccountNull) {
  SceneFile scene(square_document());
  payload_.result = png_url(200, 200);
  for (const Value& answer : {Value{{"ok", false}, {"message", "Could not reach the Vellora server."}},
                              Value{{"ok", false}, {"expired", true}}, Value{{"ok", false}}}) {
    refresh_ = answer;
    run_to_end("remove", Value{{"exclude", "no-logo"}, {"ppi", 72}});
    EXPECT_EQ(done_["ok"], true) << to_wire(done_);
    EXPECT_TRUE(done_.contains("account"));
    EXPECT_TRUE(done_["account"].is_null()) << to_wire(answer);
  }
  EXPECT_EQ(to_wire(*log_.actions[0].options), R"({"vlExclude": "no-logo"})");
}

TEST_F(RunJobTest, ASecondRunWhileOneIsBusyIsRefusedAndRefusalsQueueNothing) {
  SceneFile scene(square_document());
  payload_.result = png_url(200, 200);
  std::promise<void> release;
  auto released = release.get_future().share();
  answer_ = [this, released] {
    released.wait();
    return payload_;
  };
  ASSERT_EQ(to_wire(api_.run("action", Value{{"id", "convert-to-layers"}, {"tier", "ai-designer-layers-2k"}})),
            R"({"ok": true})");
  EXPECT_EQ(to_wire(api_.run("bgremove", nullptr)), R"({"ok": false, "message": "Convert to Layers 2K is still running."})");
  // Resolution comes first and refuses on its own account.
  EXPECT_THROW(api_.run("upscale", nullptr), RequestRefused);
  EXPECT_EQ(api_._busy_label(), "Convert to Layers 2K");
  release.set_value();
  finish();
  EXPECT_EQ(done_["ok"], true) << to_wire(done_);
  EXPECT_EQ(log_.actions.size(), 1u);
  EXPECT_EQ(log_.actions[0].tool_id, "ai-designer-layers-2k");

  // Without a session token nothing is queued.
  api_.client().sign_out();
  EXPECT_THROW(api_.run("bgremove", nullptr), SignInRequired);
  EXPECT_EQ(api_._busy_label(), "");
}

// An SVG of one square `size` units wide, as the data URL in which vector results arrive.
std::string svg_url(int size) {
  const std::string n = std::to_string(size);
  return "data:image/svg+xml;base64," +
         vl_client::base64_encode("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + n + "\" height=\"" + n +
                                  "\"><rect x=\"0\" y=\"0\" width=\"" + n + "\" height=\"" + n +
                                  "\" fill=\"#00ff00\"/></svg>");
}

TEST_F(RunJobTest, TwoRunsBegunInOneSecondKeepTwoSetsOfFiles) {
  std::time_t second = 1714000000;
  ApiTestPeer::change_seams(api_, [second](ApiSeams& s) { s.stamp_clock = [second] { return second; }; });
  const std::string stamp = result_stamp(second);
  SceneFile scene(square_document());
  struct Case {
    const char* kind;
    Value params;
    std::string id;
    enum { image, layers, vector } result;
  };
  const Case cases[] = {
      {"bgremove", Value{{"ppi", 72}}, "bg-remover", Case::image},
      {"action", Value{{"id", "convert-to-layers"}, {"ppi", 72}}, "convert-to-layers", Case::layers},
      {"menu", Value{{"key", "auto-vectorize"}, {"ppi", 72}}, "upscale-auto-vectorize", Case::vector},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    std::vector<fs::path> inputs;
    std::vector<std::vector<std::string>> written;
    for (int run = 0; run < 2; ++run) {
      // The two runs' results differ in size, so that each file shows whose it is.
      const int size = 100 * (run + 1);
      payload_ = {};
      if (c.result == Case::layers) {
        payload_.layers = {{"Back", png_url(size, size), nullptr}, {"Front", png_url(size, size), nullptr}};
      } else if (c.result == Case::vector) {
        payload_.result = svg_url(size);
      } else {
        payload_.result = png_url(size, size);
      }
      run_to_end(c.kind, c.params);
      ASSERT_EQ(done_["ok"], true) << to_wire(done_);
      inputs.push_back(log_.captures.back());
      written.push_back(done_["files"].get<std::vector<std::string>>());
    }

    // The first run keeps the plain names; the second takes the stamp with "-2".
    EXPECT_EQ(inputs[0], dir_ / "results" / (c.id + "-" + stamp + "-input.png"));
    EXPECT_EQ(inputs[1], dir_ / "results" / (c.id + "-" + stamp + "-2-input.png"));
    for (const fs::path& input : inputs) EXPECT_TRUE(fs::exists(input)) << vl_text::utf8_of(input);
    std::set<std::string> all;
    for (int run = 0; run < 2; ++run) {
      const int size = 100 * (run + 1);
      for (const std::string& file : written[run]) {
        all.insert(file);
        if (c.result == Case::vector) {
          EXPECT_NE(vl_test::read_file(vl_text::path_from_utf8(file)).find("width=\"" + std::to_string(size) + "\""),
                    std::string::npos)
              << file;
        } else {
          EXPECT_EQ(local_upscale::png_size(vl_text::path_from_utf8(file)).first, size) << file;
        }
      }
    }
    EXPECT_EQ(all.size(), written[0].size() + written[1].size());
  }

  // Every placed image is linked to a file of its own, which still holds what was placed.
  std::set<std::string> linked;
  int placed = 0;
  for (const auto& item : scene.items()) {
    if (item["kind"] != "placed") continue;
    ++placed;
    linked.insert(item["file"].get<std::string>());
  }
  EXPECT_EQ(placed, 2 + 4);
  EXPECT_EQ(linked.size(), 6u);
}

TEST_F(RunJobTest, ARunLeavesTheFilesOfAnEarlierEngineOfTheSameSecondAlone) {
  std::time_t second = 1714000000;
  ApiTestPeer::change_seams(api_, [second](ApiSeams& s) { s.stamp_clock = [second] { return second; }; });
  const std::string stamp = result_stamp(second);
  SceneFile scene(square_document());
  // An engine that ran before this one, in the same second, left a result (its capture is gone).
  const fs::path earlier = dir_ / "results" / ("bg-remover-" + stamp + "-result.png");
  vl_test::write_file(earlier, "placed by the earlier engine");

  payload_.result = png_url(200, 200);
  run_to_end("bgremove", Value{{"ppi", 72}});
  ASSERT_EQ(done_["ok"], true) << to_wire(done_);
  EXPECT_EQ(log_.captures[0], dir_ / "results" / ("bg-remover-" + stamp + "-2-input.png"));
  EXPECT_EQ(to_wire(done_["files"]),
            to_wire(Value::array({vl_text::utf8_of(dir_ / "results" / ("bg-remover-" + stamp + "-2-result.png"))})));
  EXPECT_EQ(vl_test::read_file(earlier), "placed by the earlier engine");
}

TEST(PlaceScaleTest, IsTheResultsWidthOverTheCapturesOrOne) {
  vl_test::TempFolder dir;
  fs::path wide = dir / "wide.png";
  sim_illustrator::testing::write_solid_png(wide, 4000, 2, {0, 0, 0});
  vl_test::write_file(dir / "broken.png", "not a picture");
  illustrator_com::CaptureInfo info;
  info.width_px = 1000;
  EXPECT_EQ(ApiTestPeer::place_scale(info, wide), 4.0);
  EXPECT_EQ(ApiTestPeer::place_scale(info, dir / "broken.png"), 1.0);
  EXPECT_EQ(ApiTestPeer::place_scale(info, dir / "missing.png"), 1.0);
  info.width_px = 0;
  EXPECT_EQ(ApiTestPeer::place_scale(info, wide), 1.0);
}

}  // namespace
}  // namespace vl_cep_engine
