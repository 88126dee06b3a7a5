// Marked-region runs seen from the panel: the marking screen's capture, runs that remove and
// extract the marked region on one capture, and every way the two operations refuse, through
// /call to the real engine with the simulated Illustrator and the stand-in web service.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <set>
#include <string>

#include "tests/e2e/harness.h"
#include "text/path_utf8.h"

namespace vl_e2e {
namespace {

const std::string ARROW = "\xE2\x86\x92";
const std::string ELLIPSIS = "\xE2\x80\xA6";
const std::string REMOVE_LABEL = "Remove marked on Norvane Server 5";
const std::string EXTRACT_LABEL = "Extract marked on Norvane Server 5";

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= std::uint8_t(bytes[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

std::string be32(std::uint32_t v) {
  return {char(v >> 24), char((v >> 16) & 0xff), char((v >> 8) & 0xff), char(v & 0xff)};
}

// A PNG of w x h pixels of one opaque colour, its image data in stored (uncompressed) deflate
// blocks: what a web service's result looks like to the engine and to the simulator.
std::string solid_png(std::uint32_t w, std::uint32_t h, std::array<unsigned char, 3> rgb) {
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw += '\0';
    for (std::uint32_t x = 0; x < w; ++x) raw += std::string{char(rgb[0]), char(rgb[1]), char(rgb[2]), char(255)};
  }
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    z += char(at + n >= raw.size() ? 1 : 0);
    z += {char(n & 0xff), char(n >> 8), char(~n & 0xff), char((~n >> 8) & 0xff)};
    z += raw.substr(at, n);
    if (raw.empty()) break;
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  z += be32((b << 16) | a);
  auto chunk = [](const std::string& type, const std::string& data) {
    return be32(static_cast<std::uint32_t>(data.size())) + type + data + be32(crc32(type + data));
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x06\x00\x00\x00", 5)) +
         chunk("IDAT", z) + chunk("IEND", "");
}

std::string png_url(const std::string& bytes) { return "data:image/png;base64," + base64(bytes); }

// A 20 x 10 pt rectangle at (100, 300), selected, on a letter-size artboard.
Json scene_with_selection(bool selected = true) {
  return {{"documents",
           {{{"name", "Poster.ai"},
             {"artboards", {{{"name", "Artboard 1"}, {"rect", {0, 792, 612, 0}}}}},
             {"items", {{{"id", 1}, {"kind", "rect"}, {"bounds", {100, 300, 120, 290}}, {"fill", "#2060c0"}}}},
             {"selection", selected ? Json::array({1}) : Json::array()}}}}};
}

// A world whose engine sees a simulated Illustrator document and is signed in.
class MarkedRegions : public ::testing::Test {
 protected:
  MarkedRegions() {
    write_scene(scene_with_selection());
    EngineOptions options;
    options.environment["VL_SIM_ILLUSTRATOR_SCENE"] = vl_text::utf8_of(scene_file_);
    engine_ = &world_.start_engine(options);
    world_.sign_in(*engine_);
  }

  void write_scene(const Json& scene) {
    fs::path tmp = scene_file_;
    tmp += ".new";
    std::ofstream(tmp, std::ios::binary) << scene.dump(2);
    fs::rename(tmp, scene_file_);
  }
  Json scene() { return Json::parse(vl_test::read_file(scene_file_)); }
  Json placed_items() {
    Json out = Json::array();
    const Json now = scene();
    for (const auto& item : now["documents"][0]["items"]) {
      if (item["kind"] == "placed") out.push_back(item);
    }
    return out;
  }
  std::set<std::string> result_files() {
    std::set<std::string> names;
    if (!fs::exists(engine_->result_dir())) return names;
    for (const auto& e : fs::directory_iterator(engine_->result_dir())) names.insert(vl_text::utf8_of(e.path().filename()));
    return names;
  }
  // The wire form of the refusal {"ok": false, "message": sentence}.
  static std::string refusal(const std::string& sentence) {
    return wire(Json({{"result", {{"ok", false}, {"message", sentence}}}}));
  }
  static std::string wire(const Json& j) {
    // The engine writes ", " and ": " between items and keys.
    std::string out;
    std::string compact = j.dump(-1, ' ', true);
    bool in_text = false;
    for (std::size_t i = 0; i < compact.size(); ++i) {
      char c = compact[i];
      out += c;
      if (c == '"' && (i == 0 || compact[i - 1] != '\\')) in_text = !in_text;
      if (!in_text && (c == ',' || c == ':')) out += ' ';
    }
    return out;
  }

  vl_test::TempFolder scene_dir_;
  fs::path scene_file_ = scene_dir_ / "scene.json";
  E2E world_;
  Engine* engine_ = nullptr;
};

TEST_F(MarkedRegions, ARemoveAndAnExtractRunOnOneCapture) {
  Json captured = engine_->result("annotate_capture");
  ASSERT_EQ(captured["ok"], true) << captured.dump();
  // 20 x 10 pt at the default 72 ppi.
  EXPECT_EQ(captured["w"], 20);
  EXPECT_EQ(captured["h"], 10);
  EXPECT_EQ(captured["shrunk"], false);
  const std::string image = captured["image"];
  ASSERT_EQ(image.rfind("data:image/png;base64,", 0), 0u);

  // The removal's result is twice the capture's width: placed at twice the size.
  const std::string removed = solid_png(40, 20, {250, 250, 250});
  world_.service().plan_jobs(Json::array({{{"polls", 1}, {"result", png_url(removed)}, {"recoveryId", "auto"}, {"cost", 3}},
                                          {{"mode", "immediate"}, {"cost", 2}}}));
  ASSERT_EQ(engine_->call("annotate_run", Json::array({{{"mode", "remove"}, {"image", image}}})).body,
            R"({"result": {"ok": true}})");
  Finished first = engine_->wait_done();
  ASSERT_EQ(first.done["ok"], true) << first.done.dump();
  ASSERT_EQ(first.done["files"].size(), 1u);
  const std::string first_result = first.done["files"][0];
  EXPECT_EQ(first.done.dump(), Json({{"ok", true},
                                     {"files", {first_result}},
                                     {"layers", 0},
                                     {"account", {{"email", "ann@example.com"}, {"credits", 97}}}})
                                   .dump());
  ASSERT_GE(first.lines.size(), 5u);
  EXPECT_EQ(first.lines[0], ARROW + " " + REMOVE_LABEL);
  EXPECT_EQ(first.lines[1], "Running the action" + ELLIPSIS);
  EXPECT_EQ(first.lines[2], "Uploading artwork" + ELLIPSIS);
  EXPECT_EQ(first.lines[first.lines.size() - 2], "Placing the result back" + ELLIPSIS);
  EXPECT_EQ(first.lines.back(), "Done. Result placed. Saved: " + first_result);

  // What the service received: the marked picture as sent, with the removal's own fields.
  Json submits = world_.service().requests_to("POST", "/api/generate-job");
  ASSERT_EQ(submits.size(), 1u);
  Json sent = submits[0]["json"];
  EXPECT_EQ(sent["operationType"], "mask-remove");
  EXPECT_EQ(sent["toolId"], "mask-marked-remove");
  EXPECT_EQ(sent["provider"], "fal");
  EXPECT_EQ(sent["model"], "server-5");
  EXPECT_EQ(sent["prompt"].get<std::string>().rfind("STRICT OPERATION: INPAINTING.\n1. DETECT", 0), 0u);
  EXPECT_EQ(sent["options"], Json::object());
  // The recovery was acknowledged once the result was placed.
  const Json service_state = world_.service().state();
  for (const auto& [id, recovery] : service_state["recoveries"].items()) EXPECT_EQ(recovery["acked"], true) << id;

  const fs::path first_file = vl_text::path_from_utf8(first_result);
  EXPECT_EQ(first_file.parent_path(), engine_->result_dir());
  const std::string first_name = vl_text::utf8_of(first_file.filename());
  ASSERT_EQ(first_name.rfind("marquee-remove-", 0), 0u) << first_name;
  ASSERT_EQ(first_name.substr(first_name.size() - 11), "-result.png");
  EXPECT_EQ(vl_test::read_file(first_file), removed);
  const fs::path first_marked = first_file.parent_path() / (first_name.substr(0, first_name.size() - 11) + "-marked.png");
  EXPECT_EQ("data:image/png;base64," + base64(vl_test::read_file(first_marked)), image);

  // Placed over the capture's rectangle, twice its size, growing right and down, and selected.
  Json placed = placed_items();
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0]["name"], "VL Remove region");
  EXPECT_EQ(placed[0]["file"], first_result);
  EXPECT_EQ(placed[0]["bounds"], Json({100, 300, 140, 280}));
  EXPECT_EQ(scene()["documents"][0]["selection"], Json::array({placed[0]["id"]}));

  // The user selects nothing now; the second run still uses the capture as it was taken.
  Json changed = scene();
  changed["documents"][0]["selection"] = Json::array();
  write_scene(changed);
  ASSERT_EQ(engine_->result("annotate_run", Json::array({{{"mode", "extract"}, {"image", image}, {"reveal", false}}}))["ok"],
            true);
  Finished second = engine_->wait_done();
  ASSERT_EQ(second.done["ok"], true) << second.done.dump();
  EXPECT_EQ(second.lines.front(), ARROW + " " + EXTRACT_LABEL);
  EXPECT_EQ(second.done["account"]["credits"], 95);
  const std::string second_result = second.done["files"][0];
  EXPECT_NE(second_result, first_result);
  EXPECT_EQ(vl_text::utf8_of(vl_text::path_from_utf8(second_result).filename()).rfind("marquee-extract-", 0), 0u);
  Json sent_second = world_.service().requests_to("POST", "/api/generate-job")[1]["json"];
  EXPECT_EQ(sent_second["operationType"], "mask-recreate");
  EXPECT_EQ(sent_second["toolId"], "mask-marked-extract");
  EXPECT_EQ(sent_second["prompt"].get<std::string>().rfind("STRICT OPERATION: OBJECT EXTRACTION.\n1. ", 0), 0u);

  // The echoed picture has the capture's width: placed at the capture's size, and not revealed.
  placed = placed_items();
  ASSERT_EQ(placed.size(), 2u);
  EXPECT_EQ(placed[1]["name"], "VL Extract region");
  EXPECT_EQ(placed[1]["bounds"], Json({100, 300, 120, 290}));
  EXPECT_EQ(scene()["documents"][0]["selection"], Json::array());

  // One capture served both runs: two marked pictures, two results, one capture file.
  int captures = 0, marked = 0, results = 0;
  for (const auto& name : result_files()) {
    captures += name.rfind("marquee-capture-", 0) == 0;
    marked += name.find("-marked.png") != std::string::npos;
    results += name.find("-result.png") != std::string::npos;
  }
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(marked, 2);
  EXPECT_EQ(results, 2);
}

TEST_F(MarkedRegions, EveryRefusalComesBackThroughCallAndTheEngineKeepsServing) {
  // Before any capture, whatever the picture.
  const std::string png = png_url(solid_png(2, 2, {255, 0, 0}));
  EXPECT_EQ(engine_->call("annotate_run", Json::array({{{"image", png}}})).body, refusal("Capture the selection first."));
  EXPECT_EQ(engine_->call("annotate_run").body, refusal("Capture the selection first."));

  // Nothing selected: the bridge's sentence, and still nothing kept.
  write_scene(scene_with_selection(false));
  EXPECT_EQ(engine_->call("annotate_capture").body,
            refusal("Nothing is selected in Illustrator. Select the artwork you want to send, then try again."));
  EXPECT_EQ(engine_->call("annotate_run", Json::array({{{"image", png}}})).body, refusal("Capture the selection first."));
  // A resolution that does not convert: a description of the problem, nothing captured.
  Json bad_ppi = engine_->result("annotate_capture", Json::array({{{"ppi", "high"}}}));
  EXPECT_EQ(bad_ppi["ok"], false);
  EXPECT_FALSE(bad_ppi["message"].get<std::string>().empty());
  EXPECT_TRUE(result_files().empty());

  write_scene(scene_with_selection());
  ASSERT_EQ(engine_->result("annotate_capture", Json::array({{{"whole", false}}}))["ok"], true);
  const auto after_capture = result_files();

  // Pictures that are not a PNG data URL: nothing written.
  for (const Json& params : {Json({{"mode", "remove"}}), Json({{"image", "data:image/jpeg;base64,/9j/4AAQSkZJRg=="}}),
                             Json({{"image", "DATA:IMAGE/PNG;BASE64," + png.substr(22)}}),
                             Json({{"image", "data:image/png," + png.substr(22)}})}) {
    EXPECT_EQ(engine_->call("annotate_run", Json::array({params})).body, refusal("The marked image was not received."))
        << params.dump();
  }
  EXPECT_EQ(result_files(), after_capture);

  // A text that is not Base64: a description of the problem, and nothing queued.
  Json not_base64 = engine_->result("annotate_run", Json::array({{{"image", "data:image/png;base64,abcde"}}}));
  EXPECT_EQ(not_base64["ok"], false);
  EXPECT_EQ(not_base64["message"].get<std::string>().rfind("The marked image could not be decoded. ", 0), 0u)
      << not_base64.dump();
  EXPECT_EQ(engine_->poll()["busy"], "");

  // A params that is not an object is the caller's fault: 500 and a log entry.
  Reply wrong = engine_->call("annotate_run", Json::array({"remove"}));
  EXPECT_EQ(wrong.status, 500) << wrong.body;
  EXPECT_NE(engine_->log_text().find("annotate_run failed:"), std::string::npos);
  EXPECT_EQ(engine_->call("annotate_capture", Json::array({Json::array({72})})).status, 500);
  // Too many arguments.
  EXPECT_EQ(engine_->result("annotate_capture", Json::array({nullptr, nullptr}))["ok"], false);

  // Tens of MiB of picture arrive whole; a run in progress refuses the capture and the next run.
  std::string big = solid_png(2, 2, {255, 0, 0});
  big += std::string(20u << 20, '\x01');  // bytes after the image's end
  world_.service().plan_jobs({{"polls", 1}, {"echo", false}, {"result", png}});
  ASSERT_EQ(engine_->result("annotate_run", Json::array({{{"mode", "remove"}, {"image", png_url(big)}}}))["ok"], true);
  EXPECT_EQ(engine_->call("annotate_capture").body, refusal(REMOVE_LABEL + " is still running."));
  EXPECT_EQ(engine_->call("annotate_run", Json::array({{{"image", png}}})).body, refusal(REMOVE_LABEL + " is still running."));
  Finished f = engine_->wait_done();
  EXPECT_EQ(f.done["ok"], true) << f.done.dump();
  Json submits = world_.service().requests_to("POST", "/api/generate-job");
  ASSERT_EQ(submits.size(), 1u);
  EXPECT_GT(submits[0]["bodyLength"].get<std::size_t>(), (20u << 20) / 3 * 4);  // the picture as Base64
  std::size_t marked_sizes = 0;
  for (const auto& name : result_files()) {
    if (name.find("-marked.png") != std::string::npos) marked_sizes += fs::file_size(engine_->result_dir() / name);
  }
  // The big picture, and the small one written before its run was refused.
  EXPECT_EQ(marked_sizes, big.size() + solid_png(2, 2, {255, 0, 0}).size());
}

TEST_F(MarkedRegions, AFailedRunKeepsItsMarkedPictureAndPlacesNothing) {
  ASSERT_EQ(engine_->result("annotate_capture")["ok"], true);
  world_.service().plan_jobs({{"mode", "poll"}, {"polls", 0}, {"final", "failed"}, {"error", "The marked area is empty."}});
  ASSERT_EQ(engine_->result("annotate_run", Json::array({{{"image", engine_->result("annotate_capture")["image"]}}}))["ok"],
            true);
  Finished f = engine_->wait_done();
  EXPECT_EQ(f.done["ok"], false);
  const std::string error = f.done["error"];
  EXPECT_EQ(f.lines.back(), "Failed: " + error);
  EXPECT_TRUE(placed_items().empty());
  int marked = 0, results = 0;
  for (const auto& name : result_files()) {
    marked += name.find("-marked.png") != std::string::npos;
    results += name.find("-result.png") != std::string::npos;
  }
  EXPECT_EQ(marked, 1);
  EXPECT_EQ(results, 0);
  // The engine goes on: the next run succeeds, with its result given as a URL of the service,
  // which is downloaded rather than read as Base64.
  world_.service().plan_jobs({{"mode", "immediate"}, {"resultAs", "url"}});
  const std::string image = engine_->result("annotate_capture")["image"];
  ASSERT_EQ(engine_->result("annotate_run", Json::array({{{"image", image}}}))["ok"], true);
  Finished next = engine_->wait_done();
  ASSERT_EQ(next.done["ok"], true) << next.done.dump();
  EXPECT_EQ("data:image/png;base64," + base64(vl_test::read_file(vl_text::path_from_utf8(next.done["files"][0].get<std::string>()))), image);
  EXPECT_EQ(placed_items().size(), 1u);
}

}  // namespace
}  // namespace vl_e2e
