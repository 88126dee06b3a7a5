// The unit tests' service: a VelloraClient whose session runs over an in-process fake backend
// (platform/fake_http_backend.h) and whose waits run on a fake clock, so that answers,
// failures of every kind and stalls reach the client without a socket or a real wait.
#pragma once

#include "platform/fake_http_backend.h"
#include "service/client.h"
#include "service/fake_clock.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vl_client::testing {

using vl_platform::http::FailureKind;
using vl_test::FakeGate;
using vl_test::FakeReply;
using vl_test::FakeRequest;
using vl_test::random_bytes;
using vl_test::read_file;
using vl_test::TempFolder;
using vl_test::write_file;

// The base URL of the clients under test; nothing resolves under ".test".
inline const std::string kService = "https://svc.test";

// An answer whose body is `body` as JSON text.
inline FakeReply json_answer(int status, const Value& body) { return FakeReply::answer(status, body.dump()); }

struct FakeService {
  vl_test::FakeHttpBackend http;
  FakeClock clock;
  std::unique_ptr<VelloraClient> client;
  std::vector<std::string> lines;  // what the client said through on_status()

  explicit FakeService(const std::string& base_url = kService)
      : client(std::make_unique<VelloraClient>(base_url, settings())) {}

  ClientSettings settings() {
    ClientSettings s;
    s.timing = clock.timing();
    s.http_backend = http.factory();
    return s;
  }
  StatusFn on_status() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
  FakeService& signed_in(const std::string& token = "tok-1") {
    client->set_token(token);
    return *this;
  }
};

// What a failing call is expected to raise.
struct Expected {
  std::string text;
  int status = 0;
  bool refunded = false;
  long long credits_refunded = 0;
  bool connection = false;
};

// The VLError that `call` raises; a test failure, and an error without a text, when it
// raises none.
template <class F>
VLError error_of(F&& call) {
  try {
    call();
  } catch (const VLError& e) {
    return e;
  }
  ADD_FAILURE() << "no VLError";
  return VLError("");
}

inline void expect_error(const VLError& e, const Expected& want) {
  EXPECT_EQ(e.what(), want.text);
  EXPECT_EQ(e.status(), want.status);
  EXPECT_EQ(e.refunded(), want.refunded);
  EXPECT_EQ(e.credits_refunded(), want.credits_refunded);
  EXPECT_EQ(e.connection(), want.connection);
}

}  // namespace vl_client::testing
