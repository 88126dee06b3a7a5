// The offline upscale from the panel's call through the simulated Illustrator and the stand-in
// offline engine to a placed image.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/api.h"
#include "engine/api_test_peer.h"
#include "engine/api_test_support.h"
#include "engine/errors.h"
#include "engine/offline_test_support.h"
#include "engine/result_files.h"
#include "engine/wire.h"
#include "standins/illustrator/testing.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "text/path_utf8.h"
#include "upscaler/local_upscale.h"
#include "upscaler/sizes.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;
using testing::StandinMode;

const std::string ELLIPSIS = "\xE2\x80\xA6";
const std::string ARROW = "\xE2\x86\x92";

// A 10 x 10 pt square at (10, 20) in a document of one artboard, selected.
json square_document() {
  return one_document({{{"id", 1}, {"kind", "rect"}, {"bounds", {10, 20, 20, 10}}, {"fill", "#c83232"}}}, {1});
}

class OfflineJob : public ::testing::Test {
 protected:
  OfflineJob() : api_(files()) {}

  // The simulated Illustrator is always there for these tests (linked in off Windows, registered
  // by the fixture on Windows), so one that cannot reach it has a broken set-up and fails rather
  // than passing as skipped. Call once the test's scene is in place.
  ::testing::AssertionResult illustrator_reachable() {
    auto reached = std::make_shared<std::promise<std::string>>();  // the failure, "" for none
    auto answer = reached->get_future();
    ApiTestPeer::enqueue(api_, Job{"reach", [reached]() -> Value {
                        try {
                          vl_platform::automation::create("Illustrator.Application");
                          reached->set_value("");
                        } catch (const std::exception& e) {
                          reached->set_value(e.what());
                        }
                        return Value();
                      },
                      Job::Kind::illustrator_request});
    if (!vl_test::wait_ready(answer, "the worker to try Illustrator"))
      return ::testing::AssertionFailure() << "the worker never tried to reach Illustrator";
    std::string failure = answer.get();
    if (failure.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the simulated Illustrator cannot be reached: " << failure;
  }


  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }

  // Waits until no user job is queued or running, and answers every line said meanwhile.
  Value run_to_end(const Value& params) {
    Value answer = api_.run_local(params);
    EXPECT_EQ(to_wire(answer), R"({"ok": true})");
    Value lines = Value::array();
    Value record;
    vl_test::wait_until(
        [&] {
          record = api_.poll();
          for (const auto& l : record["lines"]) lines.push_back(l);
          return !record["done"].is_null();
        },
        "the offline run to end", 5ms);
    done_ = record["done"];
    return lines;
  }

  vl_test::TempFolder dir_;
  Api api_;
  // Made reachable on the worker thread, where the job's automation calls run.
  testing::SimulatedIllustrator sim_{api_};
  Value done_;
};

TEST_F(OfflineJob, UpscalesTheSelectionAndPlacesItAtScaleTimesTheCapture) {
  SceneFile scene(square_document());
  ASSERT_TRUE(illustrator_reachable());
  api_.client().set_token(std::string("session"));
  Value lines = run_to_end(json{{"whole", false}, {"scale", 2}, {"tile", 32}, {"ppi", 300}});

  ASSERT_EQ(done_["ok"], true) << to_wire(done_) << to_wire(lines);
  // The RunResult of an offline upscale: its file and no layers, and no account.
  ASSERT_EQ(done_.size(), 3u) << to_wire(done_);
  std::string output = done_["files"][0];
  EXPECT_EQ(to_wire(done_), to_wire(Value({{"ok", true}, {"files", {output}}, {"layers", 0}})));
  fs::path out = vl_text::path_from_utf8(output);
  EXPECT_EQ(out.parent_path(), dir_ / "results");
  std::string name = vl_text::utf8_of(out.filename());
  EXPECT_EQ(name.rfind("offline-upscale-", 0), 0u) << name;
  EXPECT_EQ(name.substr(name.size() - 7), "-2x.png") << name;
  fs::path input = out.parent_path() / vl_text::path_from_utf8(name.substr(0, name.size() - 7) + "-input.png");
  EXPECT_TRUE(fs::exists(input));

  // 10 pt at 300 ppi is 41 pixels; 32-pixel tiles make four of them.
  EXPECT_EQ(local_upscale::png_size(input), (std::pair<std::int64_t, std::int64_t>{41, 41}));
  EXPECT_EQ(local_upscale::png_size(out), (std::pair<std::int64_t, std::int64_t>{82, 82}));
  EXPECT_EQ(to_wire(lines),
            to_wire(Value({ARROW + " Offline upscale 2x - no credits", "Capturing the selection" + ELLIPSIS,
                           "Source 41x41 " + ARROW + " 82x82", "Upscaling" + ELLIPSIS + " 0%",
                           "Upscaling" + ELLIPSIS + " 25%", "Upscaling" + ELLIPSIS + " 50%",
                           "Upscaling" + ELLIPSIS + " 75%", "Upscaling" + ELLIPSIS + " 100%",
                           "Placing the result back" + ELLIPSIS, "Done. Saved: " + output})));

  // Placed over the square, twice its size, growing to the right and downward.
  json placed = scene.items().back();
  EXPECT_EQ(placed["kind"], "placed");
  EXPECT_EQ(placed["name"], "VL Offline 2x");
  EXPECT_EQ(placed["file"], vl_text::utf8_of(fs::absolute(out)));
  EXPECT_EQ(placed["bounds"], json({10, 20, 30, 0}));
}

TEST_F(OfflineJob, TwoRunsBegunInOneSecondKeepTwoSetsOfFiles) {
  SceneFile scene(square_document());
  ASSERT_TRUE(illustrator_reachable());
  std::time_t second = 1714000000;
  ApiTestPeer::change_seams(api_, [second](ApiSeams& s) { s.stamp_clock = [second] { return second; }; });
  const std::string stamp = result_stamp(second);
  api_.client().set_token(std::string("session"));

  // The two runs capture the square at different resolutions, so that each file shows whose it
  // is: 20 pixels at 144 ppi, 10 at 72. Placed without reveal, the square stays selected.
  std::vector<fs::path> outputs;
  for (int ppi : {144, 72}) {
    Value lines = run_to_end(json{{"whole", false}, {"scale", 2}, {"ppi", ppi}, {"reveal", nullptr}});
    ASSERT_EQ(done_["ok"], true) << to_wire(done_) << to_wire(lines);
    outputs.push_back(vl_text::path_from_utf8(done_["files"][0].get<std::string>()));
  }
  const fs::path results = dir_ / "results";
  EXPECT_EQ(outputs[0], results / ("offline-upscale-" + stamp + "-2x.png"));
  EXPECT_EQ(outputs[1], results / ("offline-upscale-" + stamp + "-2-2x.png"));
  EXPECT_EQ(local_upscale::png_size(results / ("offline-upscale-" + stamp + "-input.png")).first, 20);
  EXPECT_EQ(local_upscale::png_size(results / ("offline-upscale-" + stamp + "-2-input.png")).first, 10);

  // Each placed image is linked to its own output, which still holds that run's upscale.
  json items = scene.items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[1]["file"], vl_text::utf8_of(fs::absolute(outputs[0])));
  EXPECT_EQ(items[2]["file"], vl_text::utf8_of(fs::absolute(outputs[1])));
  EXPECT_EQ(local_upscale::png_size(outputs[0]).first, 40);
  EXPECT_EQ(local_upscale::png_size(outputs[1]).first, 20);
}

TEST_F(OfflineJob, WithoutParametersTheWholeArtboardIsCaptured) {
  SceneFile scene(square_document());
  ASSERT_TRUE(illustrator_reachable());
  api_.client().set_token(std::string("session"));
  // Only the resolution is lowered, to keep the run short.
  Value lines = run_to_end(json{{"ppi", 5}});
  ASSERT_EQ(done_["ok"], true) << to_wire(done_) << to_wire(lines);
  EXPECT_EQ(lines[0], ARROW + " Offline upscale 4x - no credits");
  EXPECT_EQ(lines[1], "Capturing the whole document" + ELLIPSIS);
  // The artboard of 612 x 792 pt at the lowest resolution, 36 ppi.
  EXPECT_EQ(lines[2], "Source 306x396 " + ARROW + " 1224x1584");
  EXPECT_EQ(scene.items().back()["bounds"], json({0, 792, 2448, -2376}));
}

TEST_F(OfflineJob, RefusesBeforeQueueing) {
  EXPECT_THROW(api_.run_local(json{{"scale", 2}}), SignInRequired);
  api_.client().set_token(std::string("session"));
  EXPECT_THROW(api_.run_local(json{{"tile", "huge"}}), RequestRefused);
  EXPECT_THROW(api_.run_local(json{{"ppi", "high"}}), RequestRefused);
  EXPECT_EQ(api_._busy_label(), "");
}

TEST_F(OfflineJob, AFailureOfTheOfflineEngineEndsTheRunWithItsSentence) {
  SceneFile scene(square_document());
  ASSERT_TRUE(illustrator_reachable());
  api_.client().set_token(std::string("session"));
  StandinMode mode("fault novulkan");
  Value lines = run_to_end(json{{"whole", false}});
  const std::string sentence =
      "No Vulkan GPU was found, so the offline upscaler cannot run. Update your graphics driver, or "
      "use one of the online upscalers instead.";
  EXPECT_EQ(to_wire(done_), to_wire(Value({{"ok", false}, {"error", sentence}})));
  EXPECT_EQ(lines.back(), "Failed: " + sentence);
  EXPECT_EQ(scene.items().size(), 1u);  // nothing placed
}

}  // namespace
}  // namespace vl_cep_engine
