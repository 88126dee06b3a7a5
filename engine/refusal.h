// RequestRefused: the way an engine operation declines a request in the ordinary course.
//
// Its text is one complete sentence for the user (a bad or missing parameter, an action that does
// not exist, a value that cannot be read as a number), shown to the panel word for word as the
// message of a refusal. Nothing is captured, queued or sent once an operation has thrown it.
#pragma once

#include <stdexcept>
#include <string>

namespace vl_cep_engine {

class RequestRefused : public std::runtime_error {
 public:
  explicit RequestRefused(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace vl_cep_engine
