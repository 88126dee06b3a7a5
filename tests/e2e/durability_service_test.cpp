// state.json across kills: the engine is killed outright (SIGKILL, as when the system ends it or
// the machine's user does) at random moments while many panels' worth of clients save their
// preferences and sign in. After each kill the next start must find state.json a valid object
// that lost no update whose answer came back, still holding a key that the engine does not
// know, and no temporary file of a killed writer may be left in the state folder.
//
// An update whose answer came back may later be replaced by another, but not undone: the update
// the file holds must be one that was still running, or had not yet answered, when the last
// update that answered was sent. (Each update is one whole value, so the file holds exactly one
// of them; updates are told apart by a serial number or by the account they sign in.)

#ifndef _WIN32

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/harness.h"
#include "tests/support/http_client.h"
#include "tests/support/temp_folder.h"

namespace vl_e2e {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kKills = 30;
constexpr int kSavers = 6;
constexpr int kAccounts = 160;

// One update sent to the engine: when it was sent and, once its answer came back, when.
struct Update {
  Clock::time_point sent;
  std::optional<Clock::time_point> answered;
};

// Every update of one kind (saved preferences, or sign-ins), by its key in the file.
class History {
 public:
  // Records an update about to be sent; answers its number.
  std::size_t sent() {
    std::lock_guard<std::mutex> hold(lock_);
    updates_.push_back({Clock::now(), std::nullopt});
    return updates_.size() - 1;
  }
  void answered(std::size_t n) {
    std::lock_guard<std::mutex> hold(lock_);
    updates_[n].answered = Clock::now();
  }
  std::size_t count() {
    std::lock_guard<std::mutex> hold(lock_);
    return updates_.size();
  }
  // Empty when the file may hold update `held` (absent: the file holds none of them); else why
  // not.
  std::string may_hold(std::optional<std::size_t> held) {
    std::lock_guard<std::mutex> hold(lock_);
    if (held && *held >= updates_.size()) return "the file holds an update never sent: " + std::to_string(*held);
    const auto held_answered = held ? updates_[*held].answered : std::nullopt;
    for (std::size_t n = 0; n < updates_.size(); ++n) {
      const Update& u = updates_[n];
      if (!u.answered || (held && n == *held)) continue;
      if (!held) return "update " + std::to_string(n) + " was answered, and the file holds none";
      // `n` answered; the file's update must have taken effect after it, so it cannot have
      // answered before `n` was even sent.
      if (held_answered && *held_answered < u.sent) {
        return "update " + std::to_string(n) + " was answered, then lost to update " + std::to_string(*held) +
               ", which had answered before it was sent";
      }
    }
    return "";
  }

 private:
  std::mutex lock_;
  std::vector<Update> updates_;
};

std::string email_of(std::size_t account) { return "user" + std::to_string(account) + "@example.com"; }

TEST(Durability, KillsDuringSavesAndSignInsLoseNoAnsweredUpdate) {
  E2E world;
  for (int i = 0; i < kAccounts; ++i)
    world.service().add_account({{"email", email_of(static_cast<std::size_t>(i))}, {"password", "pw"}});

  // A key of the panel's that this engine does not know, in the file before the first start.
  const Json unknown = {{"docked", true}, {"width", 320}, {"note", "caf\u00e9"}};
  const fs::path state_dir = world.home() / "AppData" / "Local" / "VelloraIllustratorCEP";
  vl_test::write_file(state_dir / "state.json", Json({{"panelLayout", unknown}}).dump());

  Engine& engine = world.start_engine();
  History prefs, logins;
  std::atomic<std::size_t> next_account{0};
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  int temporaries_seen = 0;

  for (int kill = 0; kill <= kKills; ++kill) {
    SCOPED_TRACE("after kill " + std::to_string(kill));
    // The start has removed what killed writers left.
    for (const auto& entry : fs::directory_iterator(state_dir)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
    }
    const Json state = engine.state();
    ASSERT_TRUE(state.is_object()) << engine.state_text();
    EXPECT_EQ(state.value("panelLayout", Json()), unknown) << engine.state_text();
    std::optional<std::size_t> held_prefs;
    if (state.contains("prefs")) held_prefs = state["prefs"]["serial"].get<std::size_t>();
    EXPECT_EQ(prefs.may_hold(held_prefs), "") << engine.state_text();
    std::optional<std::size_t> held_login;
    if (state.contains("email")) {
      const std::string email = state["email"].get<std::string>();
      held_login = std::stoul(email.substr(4, email.find('@') - 4));
      // The token beside it is that sign-in's own: the start restores its session.
      Json boot = engine.result("bootstrap");
      EXPECT_EQ(boot["email"], email);
      EXPECT_EQ(boot["account"].is_object() ? boot["account"]["email"] : Json(), email) << boot["account"];
    }
    EXPECT_EQ(logins.may_hold(held_login), "") << engine.state_text();
    if (kill == kKills || ::testing::Test::HasFailure()) break;

    // Clients save and sign in until the engine is gone.
    std::atomic<bool> gone{false};
    std::vector<std::thread> clients;
    std::mutex problems_lock;
    std::vector<std::string> problems;
    auto note = [&](std::string what) {
      std::lock_guard<std::mutex> hold(problems_lock);
      problems.push_back(std::move(what));
    };
    for (int c = 0; c < kSavers; ++c) {
      clients.emplace_back([&, c] {
        const std::string pad(2000 + 3000 * c, 'p');
        while (!gone) {
          std::size_t serial = prefs.sent();
          Json args = Json::array({Json({{"serial", serial}, {"client", c}, {"pad", pad}})});
          Reply r = engine.call("save_prefs", args);
          if (r.status == 0 || r.json.is_discarded()) return;  // the engine went away meanwhile
          if (r.body != R"({"result": {"ok": true}})")
            note("save_prefs answered " + std::to_string(r.status) + " " + r.body);
          prefs.answered(serial);
        }
      });
    }
    clients.emplace_back([&] {
      while (!gone) {
        std::size_t account = next_account++;
        if (account >= static_cast<std::size_t>(kAccounts)) return;
        // Sign-ins are numbered by their account, in the order they are sent.
        std::size_t n = logins.sent();
        if (n != account) note("sign-ins out of step");
        Reply r = engine.call("login", Json::array({email_of(account), "pw", true}));
        if (r.status == 0 || r.json.is_discarded()) return;
        if (r.status != 200 || r.json["result"]["ok"] != true) {
          note("login answered " + std::to_string(r.status) + " " + r.body);
          return;
        }
        logins.answered(n);
      }
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 300)(random)));
    engine.stop();  // SIGKILL
    gone = true;
    for (auto& t : clients) t.join();
    for (const auto& p : problems) ADD_FAILURE() << p;
    for (const auto& entry : fs::directory_iterator(state_dir)) {
      if (entry.path().filename().string().find(".tmp-") != std::string::npos) ++temporaries_seen;
    }
    engine.start();
  }
  std::printf("%zu saves and %zu sign-ins over %d kills; %d temporary files left by killed writers\n", prefs.count(),
              logins.count(), kKills, temporaries_seen);
}

}  // namespace
}  // namespace vl_e2e

#endif  // _WIN32
