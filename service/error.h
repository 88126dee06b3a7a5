// VLError: the one error type of the service client. Its text is a complete sentence for the
// user, shown word for word; the engine reads nothing else of it but `status` and, to tell the
// service's rejection of the token from another server's 401, `other_origin`.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>

namespace vl_client {

class VLError : public std::runtime_error {
 public:
  struct Fields {
    int status = 0;             // HTTP status of the error answer; 0 when there was none
    bool refunded = false;      // the service gave the run's charge back
    long long credits_refunded = 0;
    bool connection = false;    // no HTTP answer: the connection failed, broke or timed out
    // The error answer came from another origin than the service's own (a redirect led there,
    // or a result's URL named it), where the session token is never sent: its 401 or 403 says
    // nothing of the session.
    bool other_origin = false;
    std::exception_ptr cause;   // the HTTP client's failure behind this error, if any
  };

  explicit VLError(const std::string& message) : std::runtime_error(message) {}
  VLError(const std::string& message, Fields fields)
      : std::runtime_error(message), fields_(std::move(fields)) {}

  int status() const { return fields_.status; }
  bool refunded() const { return fields_.refunded; }
  long long credits_refunded() const { return fields_.credits_refunded; }
  bool connection() const { return fields_.connection; }
  bool other_origin() const { return fields_.other_origin; }
  const std::exception_ptr& cause() const { return fields_.cause; }

 private:
  Fields fields_;
};

}  // namespace vl_client
