// Test helpers for programs that drive the simulated Illustrator: a scene file in a folder of
// its own, written from JSON and read back, and a small PNG writer for result images.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/automation.h"
#include "standins/illustrator/render.h"
#include "standins/illustrator/sim.h"
#include "tests/support/temp_folder.h"

namespace sim_illustrator::testing {

// A scene file in a fresh folder, which the simulator of this process uses from construction
// on (the simulated application starts afresh, as after a quit).
class SceneFile {
 public:
  explicit SceneFile(const nlohmann::json& scene) : file_(folder_.path() / "scene.json") {
    write(scene);
    use_scene(file_);
  }
  // Replaces the file's content, as a test changing the document behind the engine's back.
  void write(const nlohmann::json& scene) const {
    std::filesystem::path tmp = file_;
    tmp += ".new";
    std::ofstream(tmp, std::ios::binary) << scene.dump(2);
    std::filesystem::rename(tmp, file_);
  }
  nlohmann::json read() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return nlohmann::json::parse(s.str());
  }
  // The first document's top-level items as saved.
  nlohmann::json items(size_t document = 0) const { return read()["documents"][document]["items"]; }
  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& folder() const { return folder_.path(); }

 private:
  vl_test::TempFolder folder_;
  std::filesystem::path file_;
};

// A document of one artboard (0, 792, 612, 0) holding the given items.
inline nlohmann::json one_document(const std::vector<nlohmann::json>& items,
                                   const nlohmann::json& selection = nlohmann::json::array(),
                                   const nlohmann::json& application = nlohmann::json::object()) {
  return {{"application", application},
          {"documents",
           {{{"name", "Poster.ai"},
             {"artboards", {{{"name", "Artboard 1"}, {"rect", {0, 792, 612, 0}}}}},
             {"items", nlohmann::json(items)},
             {"selection", selection}}}}};
}

// Writes a PNG of one colour.
inline void write_solid_png(const std::filesystem::path& file, int w, int h, Rgb c, int alpha = 255) {
  Raster r;
  r.width = w;
  r.height = h;
  r.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < r.rgba.size(); i += 4) {
    r.rgba[i] = static_cast<std::uint8_t>(c.r);
    r.rgba[i + 1] = static_cast<std::uint8_t>(c.g);
    r.rgba[i + 2] = static_cast<std::uint8_t>(c.b);
    r.rgba[i + 3] = static_cast<std::uint8_t>(alpha);
  }
  write_png(r, file);
}

}  // namespace sim_illustrator::testing
