// Two runs that begin in the same second, against a stand-in service that answers at once: each
// keeps its own capture and result, and each placed item stays linked to its own file.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/e2e/harness.h"
#include "text/path_utf8.h"

namespace vl_e2e {
namespace {

// A PNG's width, read from its header; 0 when the file is not a PNG.
long png_width(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  unsigned char header[24] = {};
  in.read(reinterpret_cast<char*>(header), sizeof header);
  if (in.gcount() != sizeof header || header[0] != 0x89 || header[1] != 'P') return 0;
  return (long{header[16]} << 24) | (long{header[17]} << 16) | (long{header[18]} << 8) | long{header[19]};
}

// Waits until the wall clock has just entered a new second, so that what follows has most of a
// second before the stamp changes. Waits at most a little over one second.
void at_the_start_of_a_second() {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + 1500ms;
  while (steady_clock::now() < deadline) {
    const auto into = duration_cast<milliseconds>(system_clock::now().time_since_epoch()) % 1000;
    if (into < 50ms) return;
    std::this_thread::sleep_for(std::min<milliseconds>(1000ms - into, 20ms));
  }
}

TEST(SameSecondRuns, TwoBackgroundRemovalsKeepTwoSetsOfFilesAndTwoLinks) {
  E2E world;
  // A 200 x 200 pt square at (100, 500), selected, on one artboard.
  const fs::path scene = world.home() / "scene.json";
  {
    Json square = {{"id", 1}, {"kind", "rect"}, {"bounds", Json::array({100, 500, 300, 300})}, {"fill", "#c83232"}};
    Json doc = {{"name", "Poster.ai"},
                {"artboards", Json::array({{{"name", "Artboard 1"}, {"rect", Json::array({0, 792, 612, 0})}}})},
                {"items", Json::array({square})},
                {"selection", Json::array({1})}};
    std::ofstream(scene, std::ios::binary) << Json{{"documents", Json::array({doc})}}.dump(2);
  }
  EngineOptions options;
  options.environment = {{"VL_SIM_ILLUSTRATOR_SCENE", vl_text::utf8_of(scene)}};
  Engine& engine = world.start_engine(options);
  world.sign_in(engine);

  // Pairs of runs at 72 and 144 ppi: the stand-in answers each with its capture, so every file
  // shows by its width (200 or 400 pixels) which run wrote it. Placed without reveal, the square
  // stays selected for the next run. A pair that straddles a second boundary (on a busy machine
  // a run can take most of a second) is tried again, up to eight pairs.
  // Both stamps are taken between the first submission and the second run's end: when the
  // wall clock shows one second over that whole span, the two runs shared it for certain.
  bool shared_a_second = false;
  std::set<std::string> all_files;
  int runs = 0;
  for (int pair = 0; pair < 8 && !shared_a_second; ++pair) {
    SCOPED_TRACE("pair " + std::to_string(pair));
    at_the_start_of_a_second();
    const std::time_t began = std::time(nullptr);
    std::vector<std::string> results;
    for (int ppi : {72, 144}) {
      world.service().plan_jobs({{"mode", "immediate"}});
      Json answer = engine.result("run", Json::array({"bgremove", {{"ppi", ppi}, {"reveal", nullptr}}}));
      ASSERT_EQ(answer, Json({{"ok", true}})) << answer.dump();
      Finished f = engine.wait_done();
      ASSERT_EQ(f.done["ok"], true) << f.done.dump();
      ASSERT_EQ(f.done["files"].size(), 1u);
      results.push_back(f.done["files"][0]);
      ++runs;
    }
    ASSERT_NE(results[0], results[1]);
    EXPECT_EQ(png_width(results[0]), 200) << results[0];
    EXPECT_EQ(png_width(results[1]), 400) << results[1];
    // The second run of a shared second carries the first's stamp with "-2".
    const std::string first = fs::path(results[0]).filename().string();
    const std::string second = fs::path(results[1]).filename().string();
    const std::string base = first.substr(0, first.size() - std::string("-result.png").size());
    const bool one_second = std::time(nullptr) == began;
    if (one_second) EXPECT_EQ(second, base + "-2-result.png");
    shared_a_second = one_second;
    all_files.insert(results.begin(), results.end());
  }
  // On a machine too busy for two runs within one second, every pair straddled a boundary; the
  // files and links below are still checked, and the unit tests hold the clock still instead.
  if (!shared_a_second) std::cout << "[ NOTE ] no two runs fell within one second\n";

  // One capture and one result per run, none written over.
  int inputs = 0, outputs = 0;
  for (const auto& e : fs::directory_iterator(engine.result_dir())) {
    const std::string name = e.path().filename().string();
    inputs += name.find("-input.png") != std::string::npos;
    outputs += name.find("-result.png") != std::string::npos;
  }
  EXPECT_EQ(inputs, runs);
  EXPECT_EQ(outputs, runs);
  EXPECT_EQ(all_files.size(), static_cast<std::size_t>(runs));

  // Every placed item is linked to a result of its own.
  std::ifstream in(scene, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::set<std::string> linked;
  int placed = 0;
  const Json items = Json::parse(text.str())["documents"][0]["items"];
  for (const auto& item : items) {
    if (item["kind"] != "placed") continue;
    ++placed;
    linked.insert(fs::path(item["file"].get<std::string>()).filename().string());
  }
  EXPECT_EQ(placed, runs);
  EXPECT_EQ(linked.size(), static_cast<std::size_t>(runs));
}

}  // namespace
}  // namespace vl_e2e
