// For the offline upscaler's tests: a private installation of the stand-in offline engine in a
// temporary folder of its own, whose fault mode a test sets without touching any other test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "text/path_utf8.h"
#include "upscaler/install.h"

namespace local_upscale::testing {

class StandinFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    root_ = std::filesystem::temp_directory_path() /
            vl_text::path_from_utf8("vl upscaler test " + std::to_string(random()) + " \xc3\xa9");
    std::filesystem::create_directories(root_ / "upscaler" / "models");
    at_ = Installation::in(root_ / "upscaler");
    at_.stall_limit = std::chrono::seconds(20);
    at_.probe_limit = std::chrono::seconds(20);
    // The build installs the stand-in beside the test programs, as it would be beside the engine.
    std::filesystem::copy_file(EXE, at_.exe);
    for (const char* name : {"realesrgan-x4plus-anime", "realesrgan-x4plus"}) {
      for (const char* ext : {".bin", ".param"}) {
        std::ofstream(at_.models_dir / (std::string(name) + ext)) << "weights\n";
      }
    }
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // Chooses the stand-in's behaviour: directives as its README describes, one a line.
  void mode(const std::string& directives) {
    std::ofstream(at_.upscaler_dir / "standin-mode.txt", std::ios::binary) << directives;
  }

  std::filesystem::path path(const std::string& name) const { return root_ / vl_text::path_from_utf8(name); }

  std::filesystem::path root_;
  Installation at_;
};

}  // namespace local_upscale::testing
