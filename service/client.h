// VelloraClient: the engine's one client of the Vellora web service.
//
// The engine makes exactly one client and shares it between request threads and the worker.
// `token` is read and written without waiting for an exchange with the service: it has a small
// lock of its own, never held across I/O.
#pragma once

#include <mutex>
#include <optional>
#include <string>

namespace vl_client {

class VelloraClient {
 public:
  VelloraClient() = default;
  VelloraClient(const VelloraClient&) = delete;
  VelloraClient& operator=(const VelloraClient&) = delete;

  // The session token; absent until a sign-in succeeds and again after sign_out. The engine's
  // only test of being signed in.
  std::optional<std::string> token() const {
    std::lock_guard<std::mutex> hold(fields_lock_);
    return token_;
  }
  void set_token(std::optional<std::string> value) {
    std::lock_guard<std::mutex> hold(fields_lock_);
    token_ = std::move(value);
  }

 private:
  mutable std::mutex fields_lock_;
  std::optional<std::string> token_;
};

}  // namespace vl_client
