#include "engine/wire.h"

#include <cmath>
#include <optional>
#include <set>

#include "text/ascii.h"
#include "text/utf8.h"

namespace vl_cep_engine {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  out += "\\u";
  vl_text::put_hex(out, unit, 4);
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

std::string value_text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return to_wire(v);
}

Value from_json_text(std::string_view text) { return vl_json::read_json(text, vl_json::Rules::strict); }

}  // namespace vl_cep_engine
