// LocalUpscaleError: the one error type of the offline upscaler. Its text is a complete
// sentence for the user, shown word for word.
#pragma once

#include <stdexcept>
#include <string>

namespace local_upscale {

class LocalUpscaleError : public std::runtime_error {
 public:
  explicit LocalUpscaleError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace local_upscale
