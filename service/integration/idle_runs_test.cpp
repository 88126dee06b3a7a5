// Runs in a row, each after a pause in which the service closes the connection it kept idle,
// as a user who pauses between runs meets a service that closes idle connections after a few
// seconds. The stand-in closes them after 0.5 s; the pauses are 1.5 s (past the client's own
// bound for reusing an idle connection for a request that must not go twice) and 0.8 s (inside
// that bound, so only seeing that the service closed the connection keeps the submit safe).
// Every run must be done, however many come: a fault that builds up from run to run shows
// itself only after several of them. The service ends an idle connection as common servers do,
// with a TLS close alert before the TCP close; the strictest runs also meet a service that
// closes without the alert, and one that resets the connection.

#include "service/base64.h"
#include "service/client.h"
#include "service/integration/standin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <ostream>
#include <thread>

namespace vl_client::testing {
namespace {

constexpr int kKeepAliveMs = 500;
constexpr int kRuns = 12;
const std::string kFont = std::string("\x00\x01\x00\x00\x00\x0a", 6) + "a font body";

struct Runs {
  Tenant tenant;
  FakeClock clock;
  std::unique_ptr<VelloraClient> client;
  TempFolder dir;
  std::filesystem::path image;
  std::vector<std::string> lines;

  explicit Runs(const char* close) {
    tenant.control("POST", "config", Value{{"keepAliveMs", kKeepAliveMs}, {"keepAliveClose", close}});
    client = tenant.signed_in_client(&clock, 1000);
    image = dir / "capture.png";
    write_file(image, random_bytes(3000, 9));
  }
  RunOptions options() {
    RunOptions o;
    o.on_status = [this](const std::string& line) { lines.push_back(line); };
    return o;
  }
  JobPayload run(const Value& plan) {
    tenant.job(plan);
    return client->run_action(image, "a prompt", "cleanup", options());
  }
  // Writes the result at `url` and checks that it is the uploaded image.
  void check_result(const std::string& url, int n) {
    auto out = dir / ("result-" + std::to_string(n) + ".png");
    client->save_result(url, out);
    EXPECT_EQ(read_file(out), read_file(image));
  }
};

struct Case {
  const char* name;
  int pause_ms;
  std::function<void(Runs&, int)> run;
  const char* close = "alert";  // how the stand-in ends an idle connection
};

void result_url_on_the_service(Runs& r, int n) {
  JobPayload p = r.run(Value{{"mode", "immediate"}, {"resultAs", "url"}});
  ASSERT_EQ(p.result.rfind(r.tenant.base_url(), 0), 0u) << p.result;
  r.check_result(p.result, n);
}

void result_on_another_host(Runs& r, int n) {
  JobPayload p = r.run(Value{{"mode", "immediate"}, {"resultAs", "url"}});
  ASSERT_EQ(p.result.rfind(r.tenant.base_url(), 0), 0u) << p.result;
  r.check_result(r.tenant.other_origin_base_url() + p.result.substr(r.tenant.base_url().size()), n);
}

void polled_result(Runs& r, int n) {
  JobPayload p = r.run(Value{{"polls", 1}});
  r.check_result(p.result, n);
}

void font(Runs& r, int) {
  r.tenant.font(Value{{"polls", 1}, {"ttfBase64", base64_encode(kFont)}});
  FontResult f = r.client->generate_font(r.image, [&r](const std::string& l) { r.lines.push_back(l); });
  EXPECT_EQ(f.bytes, kFont);
}

const Case kCases[] = {
    {"ResultUrlOnTheService", 1500, result_url_on_the_service},
    {"ResultOnAnotherHost", 1500, result_on_another_host},
    {"PolledResult", 1500, polled_result},
    {"Font", 1500, font},
    {"FontInsideTheReuseBound", 800, font},
    {"FontInsideTheReuseBoundClosedWithoutAlert", 800, font, "fin"},
    {"FontInsideTheReuseBoundReset", 800, font, "reset"},
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name << ", after " << c.pause_ms << " ms, closed by " << c.close;
}

class IdleRuns : public ::testing::TestWithParam<Case> {};

TEST_P(IdleRuns, EveryRunAfterAPauseIsDone) {
  const Case& c = GetParam();
  Runs r(c.close);
  for (int n = 1; n <= kRuns; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(c.pause_ms));
    try {
      c.run(r, n);
    } catch (const std::exception& e) {
      ADD_FAILURE() << "run " << n << " of " << kRuns << " failed: " << e.what();
    }
  }
  for (const std::string& line : r.lines) {
    EXPECT_EQ(line.find("Server busy"), std::string::npos) << line;
  }
  // Each submit reached the service exactly once.
  Value submissions = r.tenant.state()["submissions"];
  for (auto& [id, count] : submissions.items()) EXPECT_EQ(count, 1) << id;
  EXPECT_EQ(r.tenant.requests_to("/api/generate-job").size() + r.tenant.requests_to("/api/mixfont-generate").size(),
            static_cast<std::size_t>(kRuns));
}

INSTANTIATE_TEST_SUITE_P(Pauses, IdleRuns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vl_client::testing
