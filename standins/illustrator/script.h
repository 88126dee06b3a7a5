// What the simulated Illustrator understands of a script given to DoJavaScript: the vector
// import script, whose file reference it reads as a JavaScript string literal.
#pragma once

#include <string>

namespace sim_illustrator {

// The path inside the script's `new File("...")`, with the literal's escapes undone.
// AutomationError when the script holds no such reference or the literal is not terminated on
// its line (a script Illustrator would refuse as a syntax error).
std::string import_path_of(const std::string& script);

// The first `n` characters of a UTF-8 text, counted as JavaScript counts them (UTF-16 units).
std::string first_chars(const std::string& text, size_t n);

}  // namespace sim_illustrator
