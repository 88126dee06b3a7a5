// Base64 of RFC 4648 (the standard alphabet with "+" and "/", "=" padding, no line breaks),
// with the lenient decoding that the service's data URLs and the saved session token need.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vl_client {

// A text that the lenient decoder cannot decode.
class Base64Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The length of the Base64 text of `n` bytes.
constexpr std::size_t base64_encoded_size(std::size_t n) { return (n + 2) / 3 * 4; }

// Appends the Base64 text of the bytes to `out`. Texts of consecutive pieces join into the text
// of the whole as long as every piece but the last has a length divisible by 3.
void base64_append(std::string& out, std::string_view bytes);

std::string base64_encode(std::string_view bytes);

// Lenient decoding:
// - a text with any character outside ASCII fails;
// - characters that are neither in the alphabet nor "=" (blanks, line breaks, "-", "_", ":")
//   are skipped;
// - decoding ends with the first complete padded group, and what follows it is ignored;
// - a last group of a single character fails, and so does a last group of two or three
//   characters without its padding.
// Throws Base64Error.
std::string base64_decode_lenient(std::string_view text);

}  // namespace vl_client
