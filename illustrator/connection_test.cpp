#include "illustrator/connection.h"

#include <thread>

#include "illustrator/test_support.h"

namespace {

namespace automation = vl_platform::automation;
using illustrator_com::IllustratorError;
using illustrator_com::testing::BridgeTest;
using illustrator_com::testing::message_of;
using nlohmann::json;
using sim_illustrator::testing::one_document;
using sim_illustrator::testing::SceneFile;

json square(int id, double left = 100) {
  return {{"id", id}, {"kind", "rect"}, {"bounds", {left, 500, left + 50, 450}}, {"fill", "#ff0000"}};
}

using ConnectionTest = BridgeTest;

TEST_F(ConnectionTest, StatusWithNoDocumentOpen) {
  SceneFile scene(json{{"application", {{"version", "28.7.1"}}}, {"documents", json::array()}});
  illustrator_com::IllustratorStatus s = illustrator_com::status();
  EXPECT_EQ(illustrator_com::to_json(s).dump(),
            R"({"connected":true,"version":"28.7.1","documents":0,"activeDocument":null,"selection":0})");
}

TEST_F(ConnectionTest, StatusCountsDocumentsAndTheFrontDocumentsSelection) {
  json scene = one_document({square(1), square(2, 200), square(3, 300)}, {1, 2, 3});
  scene["documents"].push_back({{"name", "Back.ai"}});
  SceneFile file(scene);
  illustrator_com::IllustratorStatus s = illustrator_com::status();
  EXPECT_EQ(s.documents, 2);
  EXPECT_EQ(s.activeDocument, "Poster.ai");
  EXPECT_EQ(s.selection, 3);

  scene["documents"][0]["selection"] = json::array();
  file.write(scene);
  EXPECT_EQ(illustrator_com::status().selection, 0);
}

// Non-ASCII names travel through the seam (BSTRs under COM) unharmed.
TEST_F(ConnectionTest, DocumentNamesKeepTheirLetters) {
  json scene = one_document({});
  scene["documents"][0]["name"] = "Plakat \xE2\x80\x93 Entw\xC3\xBCrfe.ai";
  SceneFile file(scene);
  EXPECT_EQ(illustrator_com::status().activeDocument, "Plakat \xE2\x80\x93 Entw\xC3\xBCrfe.ai");
}

TEST_F(ConnectionTest, ASelectionThatCannotBeReadOrCountedCountsAsNone) {
  for (json fault : {json{{"member", "Selection"}, {"error", "The selection is busy."}},
                     json{{"member", "Selection"}, {"answer", 5}}}) {
    SCOPED_TRACE(fault.dump());
    SceneFile file(one_document({square(1)}, {1}, {{"faults", {fault}}}));
    illustrator_com::IllustratorStatus s = illustrator_com::status();
    EXPECT_EQ(s.selection, 0);
    EXPECT_EQ(s.activeDocument, "Poster.ai");
    EXPECT_EQ(s.documents, 1);
  }
}

// Failures other than the connection pass out unchanged, with Illustrator's own text (carried
// through EXCEPINFO under COM).
TEST_F(ConnectionTest, StatusPassesOtherFailuresOnUnchanged) {
  SceneFile file(one_document({}, json::array(),
                              {{"faults", {{{"member", "Name"}, {"error", "Der Name ist gesperrt \xE2\x80\x94 \xC3\xBC"}}}}}));
  EXPECT_EQ(message_of<automation::AutomationError>([] { illustrator_com::status(); }),
            "Der Name ist gesperrt \xE2\x80\x94 \xC3\xBC");
}

TEST_F(ConnectionTest, ReconnectsWhenIllustratorQuitSinceTheLastCall) {
  SceneFile file(one_document({}));
  illustrator_com::status();
  sim_illustrator::quit();
  EXPECT_EQ(illustrator_com::status().documents, 1);
  EXPECT_EQ(sim_illustrator::stats().launches, 2);

  // The cached object is reused while its Version probe answers.
  illustrator_com::status();
  EXPECT_EQ(sim_illustrator::stats().launches, 2);
}

TEST_F(ConnectionTest, ReconnectsWhenIllustratorQuitsInTheMiddleOfAnAnswer) {
  SceneFile file(one_document({}, json::array(), {{"quit_after_calls", 1}}));
  illustrator_com::get_app();
  // The first call reads Documents and dies there; the next one starts Illustrator again.
  EXPECT_THROW(illustrator_com::status(), automation::AutomationError);
  EXPECT_EQ(illustrator_com::status().documents, 1);
  EXPECT_EQ(sim_illustrator::stats().launches, 2);
}

TEST_F(ConnectionTest, NotReachableGivesTheConnectMessageAndTriesAgainNextTime) {
  json scene = one_document({});
  scene["application"]["installed"] = false;
  SceneFile file(scene);
  try {
    illustrator_com::status();
    FAIL() << "connected";
  } catch (const IllustratorError& e) {
    EXPECT_STREQ(e.what(), illustrator_com::CONNECT_FAILED_MESSAGE);
    // The lower failure is attached for the log, never in the message.
    auto* nested = dynamic_cast<const std::nested_exception*>(&e);
    ASSERT_NE(nested, nullptr);
    EXPECT_THROW(nested->rethrow_nested(), automation::AutomationError);
  }
  scene["application"]["installed"] = true;
  file.write(scene);
  EXPECT_EQ(illustrator_com::status().documents, 1);
}

// Illustrator gone from the system: off Windows its ProgID is unknown; under COM it is still
// registered but no server answers. Either way the connect failure, and a reconnection once
// Illustrator is back. (An unknown ProgID fails in the automation seam itself: its tests.)
TEST_F(ConnectionTest, AnUnreachableClassIsTheConnectFailure) {
  SceneFile file(one_document({}));
  sim_illustrator::uninstall();
  sim_illustrator::quit();
  EXPECT_EQ(message_of<IllustratorError>([] { illustrator_com::get_app(); }), illustrator_com::CONNECT_FAILED_MESSAGE);
  sim_illustrator::install();
  EXPECT_NO_THROW(illustrator_com::get_app());
}

TEST_F(ConnectionTest, SelectionRefusesNothingSelectedAndAnUnreadableSelection) {
  struct Case {
    json faults;
    json selection;
    const char* message;
  } cases[] = {
      {json::array(), json::array(), "Nothing is selected in Illustrator. Select the artwork you want to send, then try again."},
      {{{{"member", "Selection"}, {"answer", nullptr}}}, {1},
       "Nothing is selected in Illustrator. Select the artwork you want to send, then try again."},
      {{{{"member", "Selection"}, {"error", "busy"}}}, {1}, "Could not read the selection."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    SceneFile file(one_document({square(1)}, c.selection, {{"faults", c.faults}}));
    auto doc = illustrator_com::get_app().get("ActiveDocument").as_object();
    EXPECT_EQ(message_of<IllustratorError>([&] { illustrator_com::_selection(doc); }), c.message);
  }
  SceneFile file(one_document({square(1), square(2, 300)}, {2, 1}));
  auto doc = illustrator_com::get_app().get("ActiveDocument").as_object();
  EXPECT_EQ(illustrator_com::_selection(doc).size(), 2u);
}

#ifndef NDEBUG
TEST(ConnectionDeathTest, ACallOffTheWorkerThreadIsCaughtInDebugBuilds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        std::thread other([] { illustrator_com::status(); });
        other.join();
      },
      "worker thread");
}
#endif

}  // namespace
