#include "standins/illustrator/script.h"

#include "platform/automation.h"

namespace sim_illustrator {

namespace {

using vl_platform::automation::AutomationError;

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
          int h = hex_value(script[i + k]);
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
        append_utf8(out, cp);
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
