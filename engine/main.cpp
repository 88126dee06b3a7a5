// vellora-engine: the windowless process that the Vellora panel starts and calls over HTTP on
// 127.0.0.1. Everything lives in the engine library; see engine/engine_main.h.

#include <cstdlib>

#include "engine/engine_main.h"

int main(int argc, char** argv) {
  int code = vl_cep_engine::engine_main(argc, argv);
  // An immediate exit: the worker and any request thread still running are cut off where they
  // stand instead of racing the destruction of what they use.
  std::_Exit(code);
}
