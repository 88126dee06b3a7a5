#include "standins/illustrator/script.h"

#include "platform/automation.h"
#include "text/ascii.h"
#include "text/utf8.h"

namespace sim_illustrator {

namespace {

using vl_platform::automation::AutomationError;

[[noreturn]] void syntax_error() { throw AutomationError("Error 24: Unterminated string constant."); }

}  // namespace

std::string import_path_of(const std::string& script) {
  const std::string marker = "new File(\"";
  size_t at = script.find(marker);
  if (at == std::string::npos)
    throw AutomationError("The simulated Illustrator runs only the vector import script.");
  std::string out;
  unsigned pending_high = 0;
  for (size_t i = at + marker.size(); i < script.size(); ++i) {
    char c = script[i];
    if (c == '"') return out;
    if (c == '\n' || c == '\r') syntax_error();
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= script.size()) syntax_error();
    char e = script[i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'v': out += '\v'; break;
      case '0': out += '\0'; break;
      case 'x':
      case 'u': {
        size_t digits = e == 'x' ? 2 : 4;
        if (i + digits >= script.size()) syntax_error();
        unsigned cp = 0;
        for (size_t k = 1; k <= digits; ++k) {
          int h = vl_text::hex_digit_value(script[i + k]);
          if (h < 0) syntax_error();
          cp = cp * 16 + static_cast<unsigned>(h);
        }
        i += digits;
        if (cp >= 0xD800 && cp < 0xDC00) {
          pending_high = cp;
          continue;
        }
        if (cp >= 0xDC00 && cp < 0xE000 && pending_high) cp = 0x10000 + ((pending_high - 0xD800) << 10) + (cp - 0xDC00);
        pending_high = 0;
        vl_text::put_utf8(out, cp);
        break;
      }
      case '\n': break;  // a line continuation
      default: out += e; break;  // \" \' \\ \/ and any other character stand for themselves
    }
  }
  syntax_error();
}

std::string first_chars(const std::string& text, size_t n) {
  size_t units = 0, i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    size_t u = len == 4 ? 2 : 1;
    if (units + u > n) break;
    units += u;
    i += len;
  }
  return text.substr(0, i);
}

}  // namespace sim_illustrator
