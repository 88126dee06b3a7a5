// IllustratorError: the one error type of the Illustrator bridge. Its text is a complete
// sentence for the user, shown word for word.
#pragma once

#include <stdexcept>
#include <string>

namespace illustrator_com {

class IllustratorError : public std::runtime_error {
 public:
  explicit IllustratorError(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace illustrator_com
