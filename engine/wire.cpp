#include "engine/wire.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <vector>

#include "text/ascii.h"
#include "text/utf8.h"

namespace vl_cep_engine {
namespace {

const char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  out += HEX[(unit >> 12) & 0xF];
  out += HEX[(unit >> 8) & 0xF];
  out += HEX[(unit >> 4) & 0xF];
  out += HEX[unit & 0xF];
}

void append_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\b': out += "\\b"; ++i; continue;
      case '\f': out += "\\f"; ++i; continue;
      default: break;
    }
    if (c < 0x20) {
      append_u_escape(out, c);
      ++i;
      continue;
    }
    const std::optional<char32_t> cp = vl_text::decode_utf8(text, i);
    if (!cp) {
      append_u_escape(out, 0xFFFD);
      ++i;
    } else if (*cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(*cp));
    } else {
      unsigned long v = static_cast<unsigned long>(*cp) - 0x10000;
      append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
  }
  out += '"';
}

// Reads JSON text (RFC 8259) into a Value. Written here rather than taken from the JSON
// library because the library's reader keeps two growing copies of every text it reads (one
// for the value, one for error messages): for a body that is mostly one large data URL that
// triples the memory a request needs. This reader builds each text once, at its final size.
// The input is already known to be valid UTF-8.
class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Value document() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // a byte-order mark is allowed
    skip_blanks();
    Value v = value(0);
    skip_blanks();
    if (i_ != s_.size()) fail("unexpected text after the value");
    return v;
  }

 private:
  [[noreturn]] void fail(const std::string& what) {
    throw JsonTextError("not JSON (" + what + " at byte " + std::to_string(i_) + ")");
  }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  void expect(char c) {
    if (i_ >= s_.size()) fail(std::string("expected '") + c + "' but the text ended");
    if (s_[i_] != c) fail(std::string("expected '") + c + "'");
    ++i_;
  }

  Value value(int depth) {
    if (i_ >= s_.size()) fail("unexpected end of the text");
    char c = s_[i_];
    switch (c) {
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case '"': return Value(text());
      case 't': literal("true"); return Value(true);
      case 'f': literal("false"); return Value(false);
      case 'n': literal("null"); return Value(nullptr);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return number();
        fail("unexpected character");
    }
  }

  void literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) fail("invalid literal");
    i_ += word.size();
  }

  void check_depth(int depth) {
    if (depth > MAX_JSON_DEPTH) {
      throw JsonTextError("nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep");
    }
  }

  Value object(int depth) {
    check_depth(depth);
    ++i_;
    Value obj = Value::object();
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return obj;
    }
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size() || s_[i_] != '"') fail("expected a key in double quotes");
      std::string key = text();
      skip_blanks();
      expect(':');
      skip_blanks();
      // A repeated key keeps its first place and takes the last value.
      obj[key] = value(depth);
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      expect('}');
      return obj;
    }
  }

  Value array(int depth) {
    check_depth(depth);
    ++i_;
    Value arr = Value::array();
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return arr;
    }
    for (;;) {
      skip_blanks();
      arr.push_back(value(depth));
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      expect(']');
      return arr;
    }
  }

  unsigned hex4() {
    if (i_ + 4 > s_.size()) fail("incomplete \\u escape");
    unsigned v = 0;
    for (int k = 0; k < 4; ++k) {
      const int digit = vl_text::hex_digit_value(s_[i_++]);
      if (digit < 0) fail("invalid \\u escape");
      v = (v << 4) | static_cast<unsigned>(digit);
    }
    return v;
  }

  // A text in double quotes, starting at the opening quote.
  std::string text() {
    ++i_;
    // First find the plain run: a text without escapes is copied once, at its final size.
    std::size_t start = i_;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++i_;
    }
    if (i_ >= s_.size()) fail("a text without its closing quote");
    std::string out(s_.substr(start, i_ - start));
    while (true) {
      if (i_ >= s_.size()) fail("a text without its closing quote");
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) fail("a control character inside a text");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      if (i_ >= s_.size()) fail("a text without its closing quote");
      char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          unsigned long cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (s_.substr(i_, 2) != "\\u") fail("a lone surrogate in a \\u escape");
            i_ += 2;
            unsigned long low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("a lone surrogate in a \\u escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            fail("a lone surrogate in a \\u escape");
          }
          vl_text::put_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          --i_;
          fail("an invalid escape");
      }
    }
  }

  Value number() {
    std::size_t start = i_;
    if (s_[i_] == '-') ++i_;
    auto digits = [this] {
      std::size_t from = i_;
      while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
      return i_ - from;
    };
    if (i_ < s_.size() && s_[i_] == '0') {
      ++i_;
    } else if (digits() == 0) {
      fail("a number without digits");
    }
    bool integral = true;
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      integral = false;
      if (digits() == 0) fail("a number without digits after its point");
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      integral = false;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (digits() == 0) fail("a number without digits in its exponent");
    }
    const char* first = s_.data() + start;
    const char* last = s_.data() + i_;
    if (integral) {
      if (*first == '-') {
        std::int64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return Value(v);
      } else {
        std::uint64_t v = 0;
        auto r = std::from_chars(first, last, v);
        if (r.ec == std::errc() && r.ptr == last) return Value(v);
      }
      // Too large for a 64-bit integer: read it as a double, as JSON readers commonly do.
    }
    double d = 0;
    auto r = std::from_chars(first, last, d);
    if (r.ec == std::errc::result_out_of_range && r.ptr == last) return Value(beyond_range(first, last));
    if (r.ec != std::errc() || r.ptr != last) {
      i_ = start;
      fail("an unreadable number");
    }
    return Value(d);
  }

  // The double that JavaScript's JSON reader makes of a valid number whose magnitude a double
  // cannot hold: an infinity of its sign when it is too large, a zero of its sign when it is
  // too small. Which of the two is told by the decimal exponent of its first digit that is not
  // zero: a magnitude of 10 or more that fails to read is past 1.8e308, one below 10 is under
  // 4.9e-324.
  static double beyond_range(const char* first, const char* last) {
    const bool negative = *first == '-';
    const char* p = negative ? first + 1 : first;
    // The counts below are bounded by the length of the text; only the exponent's digits can
    // name a larger value, so it is read up to a bound far past any double's.
    constexpr long long kBound = 1'000'000'000'000LL;
    bool found = false;
    long long lead = 0;  // the decimal exponent of the first digit that is not zero
    for (; p < last && *p >= '0' && *p <= '9'; ++p) {
      if (found) {
        ++lead;
      } else if (*p != '0') {
        found = true;
      }
    }
    if (p < last && *p == '.') {
      long long place = 0;
      for (++p; p < last && *p >= '0' && *p <= '9'; ++p) {
        --place;
        if (!found && *p != '0') found = true, lead = place;
      }
    }
    long long exponent = 0;
    if (p < last && (*p == 'e' || *p == 'E')) {
      ++p;
      const bool down = p < last && *p == '-';
      if (p < last && (*p == '+' || *p == '-')) ++p;
      for (; p < last; ++p) {
        if (exponent < kBound) exponent = exponent * 10 + (*p - '0');
      }
      if (down) exponent = -exponent;
    }
    const double magnitude =
        found && lead + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return negative ? -magnitude : magnitude;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

void append_wire(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      out += "null";
      return;
    case Value::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Value::value_t::number_integer:
      out += std::to_string(v.get<Value::number_integer_t>());
      return;
    case Value::value_t::number_unsigned:
      out += std::to_string(v.get<Value::number_unsigned_t>());
      return;
    case Value::value_t::number_float: {
      double d = v.get<double>();
      // The library writes the shortest text that reads back as the same double ("0.1", "1.0",
      // "1e-05"), and null for values that JSON cannot express.
      out += std::isfinite(d) ? v.dump() : "null";
      return;
    }
    case Value::value_t::string:
      append_string(out, v.get_ref<const std::string&>());
      return;
    case Value::value_t::binary: {
      const auto& bytes = v.get_binary();
      append_string(out, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      return;
    }
    case Value::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ", ";
        first = false;
        append_wire(out, item);
      }
      out += ']';
      return;
    }
    case Value::value_t::object: {
      // Keys that are UTF-8 are written apart, but a key that is not comes out with U+FFFD in
      // place of its bad bytes and may then read like another key of the object. Of keys that
      // come out the same only the first is written (with its value), so that the object
      // written never holds one key twice. Only objects with such a key pay for the check.
      bool all_utf8 = true;
      for (auto it = v.begin(); it != v.end() && all_utf8; ++it) all_utf8 = vl_text::is_valid_utf8(it.key());
      std::set<std::string> written;
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        const std::size_t item_at = out.size();
        if (!first) out += ", ";
        const std::size_t key_at = out.size();
        append_string(out, it.key());
        if (!all_utf8 && !written.insert(out.substr(key_at)).second) {
          out.resize(item_at);
          continue;
        }
        first = false;
        out += ": ";
        append_wire(out, it.value());
      }
      out += '}';
      return;
    }
  }
}

std::string to_wire(const Value& v) {
  std::string out;
  append_wire(out, v);
  return out;
}

Value from_json_text(std::string_view text) {
  std::size_t bad = 0;
  if (!vl_text::is_valid_utf8(text, &bad)) {
    throw JsonTextError("not valid UTF-8 (at byte " + std::to_string(bad) + ")");
  }
  return Reader(text).document();
}

}  // namespace vl_cep_engine
