#include "illustrator/selftest.h"

#include "illustrator/connection.h"

#include "illustrator/test_support.h"
#include "text/path_utf8.h"

namespace {

using illustrator_com::testing::BridgeTest;
using nlohmann::json;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    out.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

const std::string kDash = " \xE2\x80\x94 ";

class BridgeSelfTest : public BridgeTest {
 protected:
  int run(std::vector<std::string>& lines) {
    ::testing::internal::CaptureStdout();
    int code = illustrator_com::_probe();
    lines = lines_of(::testing::internal::GetCapturedStdout());
    return code;
  }
};

TEST_F(BridgeSelfTest, EveryStepWorksOnAHealthyIllustrator) {
  json scene = one_document({});
  scene["application"]["version"] = "28.7.1";
  SceneFile file(scene);
  std::vector<std::string> lines;
  EXPECT_EQ(run(lines), 0);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "Connecting to Illustrator (this may launch it)\xE2\x80\xA6");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[2], "Illustrator COM probe");
  EXPECT_EQ(lines[3], "  OK    connect" + kDash + "version 28.7.1");
  EXPECT_EQ(lines[4], "  OK    Documents.Add" + kDash + "scratch doc 'Untitled-1'");
  EXPECT_EQ(lines[5], "  OK    PathItems.Rectangle" + kDash + "test art created");
  EXPECT_EQ(lines[6], "  OK    VisibleBounds" + kDash + "(100.0, 400.0, 300.0, 250.0)");
  EXPECT_EQ(lines[7], "  OK    set Selection" + kDash + "1 item(s)");
  EXPECT_EQ(lines[8].rfind("  OK    ImageCapture" + kDash, 0), 0u) << lines[8];
  EXPECT_NE(lines[8].find(" bytes at "), std::string::npos);
  EXPECT_NE(lines[8].find("vl-ai-probe-"), std::string::npos);
  EXPECT_EQ(lines[9], "  OK    PlacedItems.Add + File" + kDash + "result placed back");
  EXPECT_EQ(lines[10], "  OK    Close(no save)" + kDash + "scratch document discarded");
  // The scratch document is gone; the capture stays in the temporary folder.
  EXPECT_EQ(file.read()["documents"].size(), 1u);
  std::string path = lines[8].substr(lines[8].find(" bytes at ") + 10);
  EXPECT_TRUE(std::filesystem::exists(vl_text::path_from_utf8(path)));
  std::filesystem::remove(vl_text::path_from_utf8(path));
}

TEST_F(BridgeSelfTest, IllustratorNotInstalledStopsAfterTheConnectLine) {
  json scene = one_document({});
  scene["application"]["installed"] = false;
  SceneFile file(scene);
  std::vector<std::string> lines;
  EXPECT_EQ(run(lines), 1);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "  FAIL  connect" + kDash + illustrator_com::CONNECT_FAILED_MESSAGE);
}

TEST_F(BridgeSelfTest, WithoutTestArtTheCaptureFailsAndTheScratchDocumentIsStillClosed) {
  SceneFile file(one_document({}, json::array(), {{"faults", {{{"member", "Rectangle"}, {"error", "No rectangles today."}}}}}));
  std::vector<std::string> lines;
  EXPECT_EQ(run(lines), 1);
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[5], "  FAIL  PathItems.Rectangle" + kDash + "AutomationError: No rectangles today.");
  EXPECT_EQ(lines[6], "  FAIL  ImageCapture" + kDash +
                          "IllustratorError: Nothing is selected in Illustrator. Select the artwork you want to send, "
                          "then try again.");
  EXPECT_EQ(lines[7], "  OK    Close(no save)" + kDash + "scratch document discarded");
}

TEST_F(BridgeSelfTest, AFailedScratchDocumentEndsTheRunWithoutHeading) {
  SceneFile file(one_document({}, json::array(), {{"faults", {{{"member", "Add"}, {"error", "Disk full."}}}}}));
  std::vector<std::string> lines;
  EXPECT_EQ(run(lines), 1);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("  OK    connect", 0), 0u);
  EXPECT_EQ(lines[2], "  FAIL  Documents.Add" + kDash + "AutomationError: Disk full.");
}

}  // namespace
