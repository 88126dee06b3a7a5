// The session and account operations that need no web service: the start-up record, what the
// state file holds after sign-out and saved preferences, and the refusals made before any
// request. Sign-in, restore and refresh against a service are covered by the black-box suite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/actions.h"
#include "engine/api.h"
#include "engine/api_test_peer.h"
#include "engine/run_request.h"
#include "engine/wire.h"
#include "tests/support/temp_folder.h"
#include "upscaler/install.h"
#include "text/path_utf8.h"

namespace vl_cep_engine {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> keys_of(const Value& object) {
  std::vector<std::string> keys;
  for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
  return keys;
}

class SessionTest : public ::testing::Test {
 protected:
  SessionTest() : api_(files()) {}

  EngineFiles files() {
    EngineFiles f = state_files_under(dir_.path());
    f.result_dir = dir_ / "results";
    return f;
  }
  std::string state_text() { return vl_test::read_file(api_.files().state_file); }
  void write_state(const std::string& text) { vl_test::write_file(api_.files().state_file, text); }

  vl_test::TempFolder dir_;
  Api api_;
};

TEST_F(SessionTest, FirstStartRecordHasElevenKeysInOrderAndShowsOnlyWhatThePanelNeeds) {
  Value r = api_.bootstrap();
  EXPECT_THAT(keys_of(r), ElementsAre("actions", "providers", "layerTiers", "menu", "removeOptions",
                                      "local", "prefs", "email", "account", "baseUrl", "resultDir"));
  EXPECT_EQ(r["prefs"], Value::object());
  EXPECT_EQ(r["email"], "");
  EXPECT_TRUE(r["account"].is_null());
  EXPECT_EQ(r["baseUrl"], api_.client().base_url());
  EXPECT_EQ(r["resultDir"], vl_text::utf8_of(api_.files().result_dir));
  // Nothing was restored, so nothing was written.
  EXPECT_FALSE(std::filesystem::exists(api_.files().state_file));

  // Actions and providers: each catalogue row, in order, reduced to what the panel shows.
  const Value& catalogue_actions = actions::ACTIONS();
  ASSERT_EQ(r["actions"].size(), catalogue_actions.size());
  for (std::size_t i = 0; i < catalogue_actions.size(); ++i) {
    const Value& a = r["actions"][i];
    EXPECT_THAT(keys_of(a), ElementsAre("id", "label", "description")) << i;
    EXPECT_EQ(a["id"], catalogue_actions[i]["id"]);
    EXPECT_EQ(a["description"], catalogue_actions[i]["description"]);
  }
  ASSERT_EQ(r["providers"].size(), actions::PROVIDERS().size());
  for (std::size_t i = 0; i < r["providers"].size(); ++i) {
    EXPECT_THAT(keys_of(r["providers"][i]), ElementsAre("id", "label", "servers"));
    EXPECT_EQ(r["providers"][i]["servers"], actions::PROVIDERS()[i]["servers"]);
  }
  EXPECT_EQ(r["layerTiers"], actions::LAYER_TIERS());
  EXPECT_EQ(r["removeOptions"], REMOVE_OPTIONS());
  // The tiers' per-layer price reaches the panel as a real number even when it is whole.
  EXPECT_NE(to_wire(r["layerTiers"]).find("\"per_layer\": 3.0"), std::string::npos);

  // Prompts, tool ids, operation types, providers, models and options stay in the engine.
  const std::string shown = to_wire(r["actions"]) + to_wire(r["menu"]);
  for (const char* hidden : {"\"prompt\"", "\"tool_id\"", "\"operation_type\"", "\"options\"",
                             "\"source\"", "\"provider\"", "\"model\"", "\"result\""}) {
    EXPECT_EQ(shown.find(hidden), std::string::npos) << hidden << " reached the panel";
  }
}

TEST_F(SessionTest, MenuEntriesCarrySevenKeysAndOnlyTheSizedUpscaleHasScaleFactors) {
  Value menu = api_.bootstrap()["menu"];
  ASSERT_EQ(menu.size(), actions::UPSCALE_MENU().size());
  bool saw_hifi = false;
  for (std::size_t i = 0; i < menu.size(); ++i) {
    const Value& entry = menu[i];
    const Value& row = actions::UPSCALE_MENU()[i];
    EXPECT_THAT(keys_of(entry), ElementsAre("key", "label", "sub", "group", "cost", "description",
                                            "scale_factors"));
    EXPECT_EQ(entry["key"], row["key"]);
    EXPECT_EQ(entry["cost"], row["cost"]);
    if (entry["key"] == "hifi-v3") {
      saw_hifi = true;
      EXPECT_EQ(entry["scale_factors"], Value::array({1, 2, 4}));
    } else {
      EXPECT_TRUE(entry["scale_factors"].is_null()) << entry["key"];
    }
  }
  EXPECT_TRUE(saw_hifi);
}

TEST_F(SessionTest, OfflineRecordFollowsTheInstallCheckAndTheTables) {
  Value local = api_.bootstrap()["local"];
  EXPECT_THAT(keys_of(local), ElementsAre("available", "reason", "models", "scales", "formats", "defaults"));
  EXPECT_EQ(local["available"], local_upscale::is_available());
  EXPECT_EQ(local["reason"], local_upscale::missing_reason());
  EXPECT_EQ(local["available"].get<bool>(), local["reason"] == "");
  ASSERT_EQ(local["models"].size(), local_upscale::MODELS.size());
  EXPECT_EQ(to_wire(local["models"][0]),
            "{\"name\": \"realesrgan-x4plus-anime\", \"label\": \"Artwork / Logos\", \"note\": "
            "\"Holds hard edges and flat colour. Best for jersey prints, logos and text.\", "
            "\"native_scale\": 4}");
  EXPECT_EQ(to_wire(local["scales"]), "[2, 3, 4]");
  EXPECT_EQ(to_wire(local["formats"]), R"(["png", "jpg", "webp"])");
  EXPECT_EQ(to_wire(local["defaults"]), R"({"model": "realesrgan-x4plus-anime", "scale": 4, "fmt": "png"})");
}

TEST_F(SessionTest, StoredEmailAndPrefsComeBackAndUnusableTokensRestoreNothing) {
  struct Case {
    const char* state;
    const char* prefs;  // wire form expected in the record
    const char* email;
  };
  const Case cases[] = {
      // A damaged file or one that is not an object reads as no state at all.
      {"[1, 2]", "{}", "\"\""},
      {"{not json", "{}", "\"\""},
      // A token that does not unprotect restores nothing; email and prefs still come back.
      {R"({"token": "***", "email": "ann@example.com", "prefs": {"tab": "offline"}})",
       R"({"tab": "offline"})", "\"ann@example.com\""},
      {R"({"token": 7, "email": "", "prefs": []})", "{}", "\"\""},
      {R"({"prefs": "compact"})", "\"compact\"", "\"\""},
  };
  for (const Case& c : cases) {
    write_state(c.state);
    Value r = api_.bootstrap();
    EXPECT_EQ(to_wire(r["prefs"]), c.prefs) << c.state;
    EXPECT_EQ(to_wire(r["email"]), c.email) << c.state;
    EXPECT_TRUE(r["account"].is_null()) << c.state;
    EXPECT_FALSE(api_.client().token().has_value()) << c.state;
    // The stored value stays until the next sign-in or sign-out.
    EXPECT_EQ(state_text(), c.state);
  }
}

TEST_F(SessionTest, StartUpRecordLeavesASessionThatWasNotRememberedSignedIn) {
  write_state(R"({"token": "", "email": "ann@example.com"})");
  api_.client().set_token(std::string("live-session"));
  Value r = api_.bootstrap();
  EXPECT_TRUE(r["account"].is_null());
  EXPECT_EQ(api_.client().token(), "live-session");
}

TEST_F(SessionTest, SavedPrefsAreStoredUninterpretedAndUnsetOnesAsAnEmptyObject) {
  write_state(R"({"token": "", "email": "a@b.c", "prefs": {"old": 1, "keep": 2}})");
  const std::pair<Value, const char*> cases[] = {
      {nullptr, "{}"},
      {false, "{}"},
      {0, "{}"},
      {"", "{}"},
      {Value::array(), "{}"},
      {Value::object(), "{}"},
      // A nested object replaces the stored one whole.
      {Value::parse(R"({"keep": {"deep": [1, "\u2192"]}})"), R"({"keep": {"deep": [1, "\u2192"]}})"},
      // Any other set value is kept as it is.
      {"compact", "\"compact\""},
      {2.5, "2.5"},
      {Value::array({1}), "[1]"},
  };
  for (const auto& [prefs, stored] : cases) {
    EXPECT_EQ(to_wire(api_.save_prefs(prefs)), R"({"ok": true})");
    EXPECT_EQ(state_text(), std::string(R"({"token": "", "email": "a@b.c", "prefs": )") + stored + "}")
        << to_wire(prefs);
    EXPECT_EQ(to_wire(api_.bootstrap()["prefs"]), stored);
  }
}

TEST_F(SessionTest, SavingPrefsOverADamagedFileWritesAnObjectOfOnlyThePrefs) {
  write_state("[1, 2]");
  api_.save_prefs(Value::parse(R"({"tab": 1})"));
  EXPECT_EQ(state_text(), R"({"prefs": {"tab": 1}})");
}

TEST_F(SessionTest, LogoutWhileSignedOutClearsTheStoredTokenAndKeepsTheRest) {
  write_state(R"({"token": "protected-blob", "email": "ann@example.com", "prefs": {"tab": 2}, "other": true})");
  EXPECT_EQ(to_wire(api_.logout()), R"({"ok": true})");
  EXPECT_EQ(state_text(), R"({"token": "", "email": "ann@example.com", "prefs": {"tab": 2}, "other": true})");

  api_.client().set_token(std::string("live-session"));
  EXPECT_EQ(to_wire(api_.logout()), R"({"ok": true})");
  EXPECT_FALSE(api_.client().token().has_value());
  EXPECT_FALSE(api_.client().account().has_value());
}

TEST_F(SessionTest, SignInWithoutCredentialsIsRefusedBeforeAnyRequest) {
  // The client points at a host that never resolves: a request would answer "Could not reach".
  const std::pair<Value, Value> cases[] = {
      {"", "pw"}, {"   \t", "pw"}, {"ann@example.com", ""}, {nullptr, nullptr}, {false, "pw"},
      {"ann@example.com", 0},
  };
  for (const auto& [email, password] : cases) {
    EXPECT_EQ(to_wire(api_.login(email, password, true)),
              R"({"ok": false, "message": "Enter your email and password."})")
        << to_wire(email) << " " << to_wire(password);
  }
  EXPECT_FALSE(api_.client().token().has_value());
  EXPECT_FALSE(std::filesystem::exists(api_.files().state_file));
}

TEST_F(SessionTest, BalanceRefreshWithoutASessionAnswersOkFalseAlone) {
  EXPECT_EQ(to_wire(api_.refresh_account()), R"({"ok": false})");
  api_.client().set_token(std::string());
  EXPECT_EQ(to_wire(api_.refresh_account()), R"({"ok": false})");
  // The refresh that closes a job, after a sign-out meanwhile, gives the job no account.
  api_.client().set_token(std::string("live-session"));
  api_.logout();
  EXPECT_EQ(to_wire(api_.refresh_account()), R"({"ok": false})");
}

// A balance refresh whose sync went out with a token that a sign-in replaced meanwhile: the
// 401 that comes back answers the old token, so the new session and its remembered token stay.
TEST_F(SessionTest, ARefusalOfAReplacedTokenLeavesTheNewSessionAlone) {
  api_.client().set_token(std::string("old-token"));
  ApiTestPeer::save_state(api_, Value{{"token", "remembered old"}, {"email", "ann@example.com"}});
  ApiTestPeer::change_seams(api_, [this](ApiSeams& s) {
    s.account_sync = [this]() -> vl_client::Account {
      // The sign-in lands while the sync is on its way: the client holds the new token and the
      // state file remembers it. Then the service's answer to the old token arrives.
      api_.client().set_token(std::string("new-token"));
      ApiTestPeer::save_state(api_, Value{{"token", "remembered new"}});
      throw vl_client::VLError("Session expired. Please sign in again.", {.status = 401});
    };
  });
  EXPECT_EQ(to_wire(api_.refresh_account()), R"({"ok": false})");
  EXPECT_EQ(api_.client().token(), std::optional<std::string>("new-token"));
  EXPECT_EQ(ApiTestPeer::load_state(api_)["token"], "remembered new");

  // A 401 for the token still held ends that session and forgets it.
  ApiTestPeer::change_seams(api_, [](ApiSeams& s) {
    s.account_sync = []() -> vl_client::Account {
      throw vl_client::VLError("Session expired. Please sign in again.", {.status = 401});
    };
  });
  EXPECT_EQ(to_wire(api_.refresh_account()), R"({"ok": false, "expired": true})");
  EXPECT_EQ(api_.client().token(), std::nullopt);
  EXPECT_EQ(ApiTestPeer::load_state(api_)["token"], "");
  EXPECT_EQ(ApiTestPeer::load_state(api_)["email"], "ann@example.com");
}

// A 401 that another server gave, where a redirect led and the token was rightly not sent,
// says nothing of the session: the refresh fails with its sentence and the session stays.
TEST_F(SessionTest, ARefusalFromAnotherOriginKeepsTheSession) {
  api_.client().set_token(std::string("live-token"));
  ApiTestPeer::save_state(api_, Value{{"token", "remembered"}, {"email", "ann@example.com"}});
  ApiTestPeer::change_seams(api_, [](ApiSeams& s) {
    s.account_sync = []() -> vl_client::Account {
      throw vl_client::VLError("Session expired.", {.status = 401, .other_origin = true});
    };
  });
  EXPECT_EQ(to_wire(api_.refresh_account()), R"({"ok": false, "message": "Session expired."})");
  EXPECT_EQ(api_.client().token(), std::optional<std::string>("live-token"));
  EXPECT_EQ(ApiTestPeer::load_state(api_)["token"], "remembered");
}

}  // namespace
}  // namespace vl_cep_engine
