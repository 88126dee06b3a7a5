// Marked-region runs through the Api: the capture and the run the panel calls, and the job
// they queue.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "engine/api.h"
#include "engine/api_test_peer.h"
#include "engine/api_test_support.h"
#include "engine/fake_job_service.h"
#include "engine/errors.h"
#include "engine/marked_modes.h"
#include "engine/result_files.h"
#include "engine/wire.h"
#include "service/base64.h"
#include "service/data_url.h"
#include "service/error.h"
#include "standins/illustrator/testing.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"
#include "upscaler/local_upscale.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;

// ---- The two operations, with the simulated Illustrator reached from the worker thread ----

// A 20 x 10 pt rectangle at (100, 300), selected, in a document of one 612 x 792 pt artboard.
json rectangle_document(bool selected = true) {
  return one_document({{{"id", 1}, {"kind", "rect"}, {"bounds", {100, 300, 120, 290}}, {"fill", "#2060c0"}}},
                      selected ? json::array({1}) : json::array());
}

// `n` bytes without a pattern that Base64 or a file system could shortcut: a random block of
// 64 KiB repeated, with each repetition's first bytes counting the repetitions.
std::string random_bytes(std::size_t n) {
  std::string block(64 * 1024, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x & 0xff);
  }
  std::string s;
  s.reserve(n + block.size());
  for (std::uint32_t i = 0; s.size() < n; ++i) {
    s.append(reinterpret_cast<const char*>(&i), sizeof i);
    s.append(block, sizeof i, std::string::npos);
  }
  s.resize(n);
  return s;
}

// The file's bytes, read in one piece.
std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string s(static_cast<std::size_t>(fs::file_size(file)), '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

// A PNG data URL of `bytes`.
std::string png_url(const std::string& bytes) { return "data:image/png;base64," + vl_client::base64_encode(bytes); }

class MarkedOperations : public ::testing::Test {
 protected:
  explicit MarkedOperations(std::shared_ptr<JobService> service = nullptr, std::function<Value()> refresh = nullptr)
      : api_(files(), seams(std::move(service), std::move(refresh))) {
    api_.client().set_token(std::string("session"));
  }


  static ApiSeams seams(std::shared_ptr<JobService> service, std::function<Value()> refresh) {
    ApiSeams s;
    s.illustrator_waits.probe = 20s;
    s.job_service = std::move(service);
    s.refresh_after_job = std::move(refresh);
    return s;
  }
  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }

  // The names of the files in the results folder.
  std::set<std::string> result_files() {
    std::set<std::string> names;
    if (!fs::exists(dir_ / "results")) return names;
    for (const auto& e : fs::directory_iterator(dir_ / "results")) names.insert(vl_text::utf8_of(e.path().filename()));
    return names;
  }

  // Holds the worker with an Illustrator request until the promise is kept, so that a job
  // submitted meanwhile stays queued.
  void hold_worker(std::shared_future<void> released) {
    ApiTestPeer::enqueue(api_, Job{"probe", [released]() -> Value {
                        released.wait();
                        return Value();
                      },
                      Job::Kind::illustrator_request});
  }

  vl_test::TempFolder dir_;
  Api api_;
  // Made reachable on the worker thread, where the job's automation calls run.
  testing::SimulatedIllustrator sim_{api_};
};

TEST_F(MarkedOperations, CaptureKeepsWhatItCapturedAndHandsThePictureToThePanel) {
  SceneFile scene(rectangle_document());
  struct Case {
    json params;
    int ppi;
  };
  const Case cases[] = {
      {nullptr, 72},        {json::object(), 72},  {{{"ppi", 5000}}, 1200}, {{{"ppi", 10}}, 36},
      {{{"ppi", 0}}, 72},   {{{"ppi", 150.9}}, 150}, {{{"ppi", "150"}}, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    Value answer = api_.annotate_capture(c.params);
    ASSERT_EQ(answer["ok"], true) << to_wire(answer);
    auto kept = ApiTestPeer::kept_capture(api_);
    ASSERT_NE(kept, nullptr);
    EXPECT_EQ(kept->info.ppi, c.ppi);
    EXPECT_FALSE(kept->info.whole_document);
    // 20 x 10 pt at the resolution.
    EXPECT_EQ(kept->info.width_px, 20 * c.ppi / 72);
    EXPECT_EQ(kept->info.height_px, 10 * c.ppi / 72);
    EXPECT_EQ(vl_text::utf8_of(kept->path.parent_path()), vl_text::utf8_of(dir_ / "results"));
    EXPECT_EQ(vl_text::utf8_of(kept->path.filename()).rfind("marquee-capture-", 0), 0u);

    // Keys in order; the image is the capture file itself.
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ok", "image", "w", "h", "shrunk"}));
    EXPECT_EQ(answer["w"], kept->info.width_px);
    EXPECT_EQ(answer["h"], kept->info.height_px);
    EXPECT_EQ(answer["shrunk"], false);
    const std::string image = answer["image"];
    ASSERT_EQ(image.rfind("data:image/png;base64,", 0), 0u);
    EXPECT_EQ(vl_client::base64_decode_lenient(image.substr(22)), vl_test::read_file(kept->path));
    EXPECT_EQ(local_upscale::png_size(kept->path),
              (std::pair<std::int64_t, std::int64_t>{kept->info.width_px, kept->info.height_px}));
  }
}

TEST_F(MarkedOperations, TwoCapturesBegunInOneSecondKeepTheirOwnFiles) {
  SceneFile scene(rectangle_document());
  std::time_t second = 1714000000;
  ApiTestPeer::change_seams(api_, [second](ApiSeams& s) { s.stamp_clock = [second] { return second; }; });
  const std::string stamp = result_stamp(second);

  ASSERT_EQ(api_.annotate_capture(json{{"ppi", 72}})["ok"], true);
  const auto first = ApiTestPeer::kept_capture(api_);
  ASSERT_EQ(api_.annotate_capture(json{{"ppi", 144}})["ok"], true);
  const auto second_capture = ApiTestPeer::kept_capture(api_);

  EXPECT_EQ(first->path, dir_ / "results" / ("marquee-capture-" + stamp + ".png"));
  EXPECT_EQ(second_capture->path, dir_ / "results" / ("marquee-capture-" + stamp + "-2.png"));
  // Each file still holds its own capture: 20 pt wide at 72 and at 144 ppi.
  EXPECT_EQ(local_upscale::png_size(first->path).first, 20);
  EXPECT_EQ(local_upscale::png_size(second_capture->path).first, 40);
}

// Of two captures, the one the worker took last is kept, whichever request thread gets to keep
// its record last.
TEST_F(MarkedOperations, TheCaptureTheWorkerTookLastIsKept) {
  SceneFile scene(rectangle_document());
  ASSERT_EQ(api_.annotate_capture(json{{"ppi", 72}})["ok"], true);
  const KeptCapture first = *ApiTestPeer::kept_capture(api_);
  ASSERT_EQ(api_.annotate_capture(json{{"ppi", 144}})["ok"], true);
  const KeptCapture second = *ApiTestPeer::kept_capture(api_);
  ASSERT_NE(first.path, second.path);

  // The request thread of the first capture keeps its record only now, after the second's.
  ApiTestPeer::keep_capture(api_, first);
  EXPECT_EQ(ApiTestPeer::kept_capture(api_)->path, second.path);
  EXPECT_EQ(ApiTestPeer::kept_capture(api_)->info.ppi, 144);

  // A later capture replaces it as before.
  ASSERT_EQ(api_.annotate_capture(json{{"ppi", 36}})["ok"], true);
  EXPECT_EQ(ApiTestPeer::kept_capture(api_)->info.ppi, 36);
}

TEST_F(MarkedOperations, CaptureOfTheWholeArtboardNeedsNoSelection) {
  SceneFile scene(rectangle_document(false));
  Value answer = api_.annotate_capture(json{{"whole", true}, {"ppi", 36}});
  ASSERT_EQ(answer["ok"], true) << to_wire(answer);
  EXPECT_EQ(answer["w"], 306);
  EXPECT_EQ(answer["h"], 396);
  EXPECT_TRUE(ApiTestPeer::kept_capture(api_)->info.whole_document);
}

TEST_F(MarkedOperations, AFailedCaptureLeavesTheKeptOneInPlace) {
  SceneFile scene(rectangle_document());
  ASSERT_EQ(api_.annotate_capture(nullptr)["ok"], true);
  const auto kept = ApiTestPeer::kept_capture(api_);

  // Nothing selected: the bridge's sentence.
  scene.write(rectangle_document(false));
  EXPECT_EQ(to_wire(api_.annotate_capture(nullptr)),
            R"({"ok": false, "message": "Nothing is selected in Illustrator. Select the artwork you want to send, then try again."})");
  EXPECT_EQ(ApiTestPeer::kept_capture(api_), kept);

  // A resolution that does not convert is refused before anything is captured.
  EXPECT_THROW(api_.annotate_capture(json{{"ppi", "high"}}), RequestRefused);
  // A raw failure of Illustrator is not the user's to fix: it passes out (a 500 of the protocol).
  scene.write(one_document({{{"id", 1}, {"kind", "rect"}, {"bounds", {100, 300, 200, 250}}}}, {1},
                           {{"faults", {{{"member", "ImageCapture"}, {"error", "The RPC server is unavailable."}}}}}));
  EXPECT_ANY_THROW(api_.annotate_capture(nullptr));
  EXPECT_EQ(ApiTestPeer::kept_capture(api_), kept);
}

TEST_F(MarkedOperations, CaptureWaitsNeitherForABusyJobNorForEver) {
  SceneFile scene(rectangle_document());
  const auto before = result_files();

  // A run in progress: refused at once, nothing captured.
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_EQ(ApiTestPeer::submit(api_, "Vellora 1", [released] {
    released.wait();
    return Value();
  })["ok"], true);
  EXPECT_EQ(to_wire(api_.annotate_capture(nullptr)), R"({"ok": false, "message": "Vellora 1 is still running."})");
  release.set_value();
  ASSERT_TRUE(testing::wait_idle(api_));

  // Illustrator hangs longer than the wait: the capture is refused and not kept, though its
  // late job still writes its file.
  scene.write(one_document({{{"id", 1}, {"kind", "rect"}, {"bounds", {100, 300, 200, 250}}}}, {1},
                           {{"faults", {{{"member", "ImageCapture"}, {"hang_seconds", 0.3}}}}}));
  ApiTestPeer::change_seams(api_, [](ApiSeams& s) { s.illustrator_waits.probe = 50ms; });
  EXPECT_EQ(to_wire(api_.annotate_capture(nullptr)),
            R"({"ok": false, "message": "Illustrator did not answer in time."})");
  EXPECT_EQ(ApiTestPeer::kept_capture(api_), nullptr);
  auto drained = std::make_shared<std::promise<void>>();  // shared with a job that may outlive a failed wait
  ApiTestPeer::enqueue(api_, Job{"probe", [drained]() -> Value {
                      drained->set_value();
                      return Value();
                    },
                    Job::Kind::illustrator_request});
  ASSERT_TRUE(vl_test::wait_ready(drained->get_future(), "the queue to drain"));
  EXPECT_EQ(result_files().size(), before.size() + 1);
  EXPECT_EQ(ApiTestPeer::kept_capture(api_), nullptr);
}

TEST_F(MarkedOperations, CaptureReportsAReducedCapture) {
  // A file past the byte budget at first: the bridge captures again at a lower resolution.
  SceneFile scene(one_document({{{"id", 1}, {"kind", "rect"}, {"bounds", {100, 300, 200, 250}}}}, {1},
                               {{"faults", {{{"member", "ImageCapture"}, {"times", 1}, {"file_bytes", 21 * 1024 * 1024}}}}}));
  Value answer = api_.annotate_capture(json{{"ppi", 300}});
  ASSERT_EQ(answer["ok"], true) << to_wire(answer);
  EXPECT_EQ(answer["shrunk"], true);
  EXPECT_LT(ApiTestPeer::kept_capture(api_)->info.ppi, 300);
}

TEST_F(MarkedOperations, RunRefusesWithoutACaptureOrAPngPicture) {
  SceneFile scene(rectangle_document());
  const std::string png = png_url(std::string("\x89PNG\r\n\x1a\n", 8) + "rest");
  // Before any capture, whatever the picture; a params that counts as none is no params.
  for (const Value& params : {Value(json{{"image", png}}), Value(nullptr), Value(false), Value(0), Value(""),
                              Value(json::array())}) {
    EXPECT_EQ(to_wire(api_.annotate_run(params)), R"({"ok": false, "message": "Capture the selection first."})");
  }
  // A params that is something else is the caller's fault, not the user's.
  EXPECT_THROW(api_.annotate_run(Value("remove")), std::invalid_argument);
  EXPECT_THROW(api_.annotate_run(Value(json::array({1}))), std::invalid_argument);

  ASSERT_EQ(api_.annotate_capture(nullptr)["ok"], true);
  const auto after_capture = result_files();
  for (const Value& image : {Value(), Value(""), Value("data:image/jpeg;base64,/9j/4AAQSkZJRg=="),
                             Value("DATA:IMAGE/PNG;BASE64,iVBORw0KGgo="), Value("data:image/png,iVBORw0KGgo="),
                             Value(" data:image/png;base64,iVBORw0KGgo="), Value(12), Value(json{{"a", 1}})}) {
    json params = {{"mode", "remove"}};
    if (!image.is_null()) params["image"] = image;
    EXPECT_EQ(to_wire(api_.annotate_run(params)), R"({"ok": false, "message": "The marked image was not received."})")
        << image.dump();
  }
  EXPECT_EQ(result_files(), after_capture);  // nothing written
  EXPECT_EQ(api_._busy_label(), "");
}

TEST_F(MarkedOperations, APictureThatIsNotBase64IsRefusedAndQueuesNothing) {
  SceneFile scene(rectangle_document());
  ASSERT_EQ(api_.annotate_capture(nullptr)["ok"], true);
  for (const char* text : {"data:image/png;base64,abcde", "data:image/png;base64,\xC3\xA9t\xC3\xA9",
                           "data:image/png;base64,iVBORw0KGgo"}) {
    SCOPED_TRACE(text);
    try {
      api_.annotate_run(json{{"image", text}});
      ADD_FAILURE() << "not refused";
    } catch (const RequestRefused& e) {
      EXPECT_EQ(std::string(e.what()).rfind("The marked image could not be decoded. ", 0), 0u) << e.what();
    }
  }
  EXPECT_EQ(api_._busy_label(), "");
  // The marked files were opened before decoding, and are left empty.
  int marked = 0;
  for (const auto& name : result_files()) {
    if (name.find("-marked.png") == std::string::npos) continue;
    ++marked;
    EXPECT_EQ(fs::file_size(dir_ / "results" / name), 0u) << name;
  }
  EXPECT_EQ(marked, 3);
}

// ---- The job, with the web service replaced ----

class MarkedJob : public MarkedOperations {
 protected:
  MarkedJob() : MarkedOperations(fake_service(this), fake_refresh(this)) {}

  // The web service of the job; its functions run only once the fixture is built.
  static std::shared_ptr<JobService> fake_service(MarkedJob* self) {
    auto s = std::make_shared<FakeJobService>();
    s->on_run_action = [self](const fs::path& image, const ActionSpec& action, const vl_client::StatusFn& say) {
      self->calls_.push_back("run");
      self->sent_image_ = image;
      self->sent_ = action;
      say("Uploading artwork\u2026");
      say("Processing\u2026 0:03");
      if (!self->failure_.empty()) throw vl_client::VLError(self->failure_);
      return self->payload_;
    };
    s->on_save_result = [](const std::string& result, const fs::path& out) { vl_client::decode_image(result, out); };
    s->on_ack_recovery = [self](const std::string& id) { self->calls_.push_back("ack " + id); };
    return s;
  }
  // The balance refresh that closes the job.
  static std::function<Value()> fake_refresh(MarkedJob* self) {
    return [self] {
      self->calls_.push_back("refresh");
      return self->refresh_;
    };
  }

  // Captures, runs with `params` plus the capture's own picture, and answers every line said.
  std::vector<std::string> run_to_end(Value params) {
    Value captured = api_.annotate_capture(nullptr);
    EXPECT_EQ(captured["ok"], true) << to_wire(captured);
    params["image"] = captured["image"];
    EXPECT_EQ(to_wire(api_.annotate_run(params)), R"({"ok": true})");
    std::vector<std::string> lines;
    done_ = testing::poll_until_done(api_, lines);
    return lines;
  }

  // A PNG of w x h pixels as a data URL.
  std::string png_of(int w, int h) {
    fs::path file = dir_ / "made.png";
    sim_illustrator::testing::write_solid_png(file, w, h, {240, 240, 240});
    return vl_client::encode_image(file);
  }

  vl_client::JobPayload payload_;
  std::string failure_;
  Value refresh_ = Value({{"ok", true}, {"account", {{"email", "ann@example.com"}, {"credits", 7}}}});
  std::vector<std::string> calls_;
  fs::path sent_image_;
  ActionSpec sent_;
  Value done_;
};

TEST_F(MarkedJob, PlacesTheResultOverTheCaptureAtItsScale) {
  SceneFile scene(rectangle_document());
  // Twice the capture's 20 pixels: placed at twice its size, growing right and down.
  payload_.result = png_of(40, 20);
  payload_.recovery_id = "rec-1";
  // A refresh that finds no balance leaves the account null; the run still succeeds.
  refresh_ = Value({{"ok", false}, {"message", "Could not reach the service."}});
  std::vector<std::string> lines = run_to_end(Value({{"mode", "remove"}, {"reveal", false}}));

  ASSERT_EQ(done_["ok"], true) << to_wire(done_);
  const std::string result = done_["files"][0];
  EXPECT_EQ(to_wire(done_), to_wire(Value({{"ok", true}, {"files", {result}}, {"layers", 0}, {"account", nullptr}})));
  EXPECT_EQ(lines, (std::vector<std::string>{"\u2192 Remove marked on Norvane Server 5", "Running the action\u2026",
                                             "Uploading artwork\u2026", "Processing\u2026 0:03",
                                             "Placing the result back\u2026", "Done. Result placed. Saved: " + result}));
  EXPECT_EQ(calls_, (std::vector<std::string>{"run", "ack rec-1", "refresh"}));

  // What went to the service: the marked picture, with the mode's fixed fields and no options.
  const std::string marked = vl_text::utf8_of(sent_image_.filename());
  EXPECT_EQ(marked.rfind("marquee-remove-", 0), 0u) << marked;
  EXPECT_EQ(marked.substr(0, marked.size() - 11) + "-result.png", vl_text::utf8_of(vl_text::path_from_utf8(result).filename()));
  EXPECT_EQ(sent_.operation_type, "mask-remove");
  EXPECT_EQ(sent_.tool_id, "mask-marked-remove");
  EXPECT_EQ(sent_.prompt, MARQUEE_REMOVE_PROMPT);
  EXPECT_EQ(sent_.provider, std::string(MARQUEE_PROVIDER));
  EXPECT_EQ(sent_.model, std::string(MARQUEE_SERVER));
  EXPECT_FALSE(sent_.options.has_value());

  json placed = scene.items().back();
  EXPECT_EQ(placed["kind"], "placed");
  EXPECT_EQ(placed["name"], "VL Remove region");
  EXPECT_EQ(placed["file"], result);
  EXPECT_EQ(placed["bounds"], json({100, 300, 140, 280}));
  // Not revealed: the selection is the user's own.
  EXPECT_EQ(scene.read()["documents"][0]["selection"], json::array({1}));
}

TEST_F(MarkedJob, AFailedRunKeepsTheMarkedPictureAndPlacesNothing) {
  SceneFile scene(rectangle_document());
  struct Case {
    const char* failure;
    const char* result;
    const char* error;
  };
  const Case cases[] = {
      {"The marked area could not be processed.", "", "The marked area could not be processed."},
      {"", "", "The server returned an empty result."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    failure_ = c.failure;
    payload_.result = c.result;
    calls_.clear();
    std::vector<std::string> lines = run_to_end(Value({{"mode", "extract"}}));
    EXPECT_EQ(to_wire(done_), to_wire(Value({{"ok", false}, {"error", c.error}})));
    EXPECT_EQ(lines.back(), std::string("Failed: ") + c.error);
    EXPECT_EQ(calls_, std::vector<std::string>{"run"});
    EXPECT_TRUE(fs::exists(sent_image_));
  }
  EXPECT_EQ(scene.items().size(), 1u);  // nothing placed
  int results = 0;
  for (const auto& name : result_files()) results += name.find("-result.png") != std::string::npos;
  EXPECT_EQ(results, 0);
}

TEST_F(MarkedJob, RunWritesTheMarkedPictureThenQueuesTheModesJob) {
  SceneFile scene(rectangle_document());
  ASSERT_EQ(api_.annotate_capture(nullptr)["ok"], true);
  const auto kept = ApiTestPeer::kept_capture(api_);

  // The worker is held, so that the queued job can be looked at before it runs.
  std::promise<void> release;
  hold_worker(release.get_future().share());

  // Tens of MiB of picture, written as received.
  std::string picture = std::string("\x89PNG\r\n\x1a\n", 8) + random_bytes(30 << 20);
  Value params = Value::object();
  params["mode"] = "Remove";
  params["image"] = png_url(picture);
  Value answer = api_.annotate_run(params);
  EXPECT_EQ(to_wire(answer), R"({"ok": true})");
  Value polled = api_.poll();
  EXPECT_EQ(polled["lines"], Value::array({"\u2192 Extract marked on Norvane Server 5"}));
  EXPECT_EQ(polled["busy"], "Extract marked on Norvane Server 5");
  std::vector<std::string> marked;
  for (const auto& name : result_files()) {
    if (name.find("-marked.png") != std::string::npos) marked.push_back(name);
  }
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].rfind("marquee-extract-", 0), 0u) << marked[0];
  EXPECT_TRUE(file_bytes(dir_ / "results" / marked[0]) == picture);

  // A second run meanwhile is refused after writing its picture; the kept capture stays.
  EXPECT_EQ(to_wire(api_.annotate_run(json{{"mode", "remove"}, {"image", png_url("second")}})),
            R"({"ok": false, "message": "Extract marked on Norvane Server 5 is still running."})");
  std::size_t remove_files = 0;
  for (const auto& name : result_files()) remove_files += name.rfind("marquee-remove-", 0) == 0;
  EXPECT_EQ(remove_files, 1u);
  EXPECT_EQ(ApiTestPeer::kept_capture(api_), kept);

  // The queued job runs on the picture it was given.
  payload_.result = png_of(20, 10);
  release.set_value();
  ASSERT_TRUE(testing::wait_idle(api_));
  EXPECT_EQ(api_.poll()["done"]["ok"], true);
  EXPECT_EQ(vl_text::utf8_of(sent_image_.filename()), marked[0]);
  EXPECT_EQ(sent_.tool_id, "mask-marked-extract");
}

}  // namespace
}  // namespace vl_cep_engine
