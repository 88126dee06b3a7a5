// The two ways an Api operation declines. The call protocol answers both with HTTP 200 and a
// Refusal, never with an HTTP error:
//   SignInRequired -> {"ok": false, "locked": true, "message": "Sign in first."}
//   RequestRefused -> {"ok": false, "message": <its sentence>}
// Any other exception that leaves an operation is an unexpected failure (HTTP 500 and a log
// entry); any other exception that leaves a job body is a crash of that job.
#pragma once

#include <stdexcept>
#include <string>

#include "engine/value.h"

namespace vl_cep_engine {

// No session token is held.
class SignInRequired : public std::runtime_error {
 public:
  SignInRequired() : std::runtime_error("Sign in first.") {}
};

// The operation declines with a complete sentence for the user: a bad or missing parameter, an
// entry that does not exist, a job still running, Illustrator not answering in time.
class RequestRefused : public std::runtime_error {
 public:
  explicit RequestRefused(const std::string& sentence) : std::runtime_error(sentence) {}
};

// The Refusal record {"ok": false, "message": sentence}, for operations that decline by
// answering rather than by throwing.
inline Value refusal(const std::string& sentence) {
  Value r;
  r["ok"] = false;
  r["message"] = sentence;
  return r;
}

}  // namespace vl_cep_engine
