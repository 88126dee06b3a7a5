#include "service/path_segment.h"

#include "text/ascii.h"

namespace vl_client {

std::string path_segment(const std::string& id) {
  bool only_dots = !id.empty() && id.find_first_not_of('.') == std::string::npos;
  std::string out;
  for (char ch : id) {
    auto c = static_cast<unsigned char>(ch);
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots);
    if (plain) {
      out += ch;
    } else {
      out += '%';
      vl_text::put_hex(out, c, 2, vl_text::HexLetters::upper);
    }
  }
  return out;
}

}  // namespace vl_client
