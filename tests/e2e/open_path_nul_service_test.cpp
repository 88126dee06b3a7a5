// open_path through /call with a path that holds a NUL: the system would read the path only
// up to the NUL and open another file than the one named, so nothing reaches the shell.

#include <gtest/gtest.h>

#include "tests/e2e/harness.h"
#include "text/path_utf8.h"

namespace vl_e2e {
namespace {

TEST(OpenPathNul, APathHoldingANulIsRefusedAndNeverOpened) {
  E2E world;
  Engine& engine = world.start_engine();
  world.sign_in(engine);
  vl_test::write_file(engine.result_dir() / "ok.png", "png");
  // Sent as the escape \u0000 inside the JSON text, as a browser's JSON.stringify writes it.
  const std::string path = vl_text::utf8_of(engine.result_dir() / "ok.png") + std::string(1, '\0') + ".txt";
  EXPECT_EQ(engine.call("open_path", Json::array({path})).body,
            R"({"result": {"ok": false, "message": "Not a Vellora result file."}})");
  EXPECT_TRUE(world.shell().opened().empty());
}

}  // namespace
}  // namespace vl_e2e
