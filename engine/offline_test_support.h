// Test helpers for the engine's unit tests that run the offline upscale's job against the
// stand-in offline engine (standins/realesrgan).
#pragma once

#include <cstdlib>
#include <string>

namespace vl_cep_engine::testing {

// Chooses the stand-in offline engine's behaviour for this process and the children it starts,
// through the variable the stand-in reads; cleared again when the object goes.
class StandinMode {
 public:
  explicit StandinMode(const std::string& directives) { set(directives); }
  ~StandinMode() { set(""); }

 private:
  static void set(const std::string& value) {
#ifdef _WIN32
    _putenv_s("VL_REALESRGAN_STANDIN", value.c_str());
#else
    setenv("VL_REALESRGAN_STANDIN", value.c_str(), 1);
#endif
  }
};

}  // namespace vl_cep_engine::testing
