// The client against a service that closes the connections it kept idle, as every server does
// after its own keep-alive: requests made after a pause on either side of that keep-alive
// reach the service exactly once. The stand-in's keep-alive is cut to 1 s and the client's
// bound for reusing an idle connection to 400 ms, so that the pauses stay short.

#include "service/client.h"
#include "service/integration/standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vl_client::testing {
namespace {

constexpr int kKeepAliveMs = 1000;
constexpr std::chrono::milliseconds kBound{400};
// Pauses below the bound (the kept connection is used) and past the service's keep-alive (the
// service has closed it), each with a wide margin.
constexpr int kPausesMs[] = {50, 1800};

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Idle {
  Tenant tenant;
  FakeClock clock;
  std::unique_ptr<VelloraClient> client;

  Idle() {
    tenant.control("POST", "config", Value{{"keepAliveMs", kKeepAliveMs}});
    tenant.add_account("designer@example.test", "pw-1", Value{{"credits", 100}});
    ClientSettings s = tenant.settings(&clock);
    s.reuse_idle_limit = kBound;
    client = std::make_unique<VelloraClient>(tenant.base_url(), s);
  }
  void sign_in() { client->set_token(tenant.session_token("designer@example.test")); }
};

TEST(IdleConnections, SignInsAfterPausesAllArrive) {
  Idle r;
  int attempts = 0;
  for (int round = 0; round < 2; ++round) {
    for (int ms : kPausesMs) {
      pause_ms(ms);
      ++attempts;
      EXPECT_NO_THROW(r.client->login("designer@example.test", "pw-1")) << "after " << ms << " ms";
    }
  }
  EXPECT_EQ(r.tenant.requests_to("/api/auth/login").size(), static_cast<std::size_t>(attempts));
}

TEST(IdleConnections, FontSubmitsAfterPausesAllArrive) {
  Idle r;
  r.sign_in();
  TempFolder dir;
  auto picture = dir / "lettering.png";
  write_file(picture, random_bytes(3000, 9));
  r.client->sync();
  int runs = 0;
  for (int ms : kPausesMs) {
    r.tenant.font({{"mode", "immediate"}});
    pause_ms(ms);
    ++runs;
    EXPECT_NO_THROW(r.client->generate_font(picture)) << "after " << ms << " ms";
  }
  EXPECT_EQ(r.tenant.requests_to("/api/mixfont-generate").size(), static_cast<std::size_t>(runs));
}

TEST(IdleConnections, AcknowledgementsAfterPausesArrive) {
  Idle r;
  r.sign_in();
  TempFolder dir;
  auto image = dir / "art.png";
  write_file(image, random_bytes(2000, 3));
  for (int ms : kPausesMs) {
    r.tenant.job({{"mode", "immediate"}, {"recoveryId", "auto"}});
    JobPayload p = r.client->run_action(image, "clean", "cleanup");
    ASSERT_FALSE(p.recovery_id.empty());
    pause_ms(ms);
    r.client->ack_recovery(p.recovery_id);
    Value rec = r.tenant.state()["recoveries"][p.recovery_id];
    EXPECT_EQ(rec["acked"], true) << "after " << ms << " ms";
    EXPECT_EQ(rec["ackCount"], 1) << "after " << ms << " ms";
  }
}

}  // namespace
}  // namespace vl_client::testing
