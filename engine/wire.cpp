#include "engine/wire.h"

#include <cmath>
#include <vector>

namespace vl_cep_engine {
namespace {

// Decodes one UTF-8 sequence starting at text[i]. Answers the code point and advances `i`, or
// answers -1 (and leaves `i`) for a byte that does not begin a valid sequence: a stray
// continuation byte, a truncated or overlong sequence, an encoded surrogate, or a value past
// U+10FFFF.
long decode_one(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int extra;
  long cp;
  long min;
  if ((b0 & 0xE0) == 0xC0) {
    extra = 1, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return -1;
  }
  if (i + static_cast<std::size_t>(extra) >= text.size()) return -1;
  for (int k = 1; k <= extra; ++k) {
    unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += static_cast<std::size_t>(extra) + 1;
  return cp;
}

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
    long cp = decode_one(text, i);
    if (cp < 0) {
      append_u_escape(out, 0xFFFD);
      ++i;
    } else if (cp < 0x10000) {
      append_u_escape(out, static_cast<unsigned>(cp));
    } else {
      unsigned long v = static_cast<unsigned long>(cp) - 0x10000;
      append_u_escape(out, static_cast<unsigned>(0xD800 + (v >> 10)));
      append_u_escape(out, static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
    }
  }
  out += '"';
}

// Builds the value from the reader's events, moving every text out of the reader's buffer
// instead of copying it, and refusing nesting deeper than MAX_JSON_DEPTH.
class Builder {
 public:
  using number_integer_t = Value::number_integer_t;
  using number_unsigned_t = Value::number_unsigned_t;
  using number_float_t = Value::number_float_t;
  using string_t = Value::string_t;
  using binary_t = Value::binary_t;

  bool null() { return put(Value(nullptr)); }
  bool boolean(bool v) { return put(Value(v)); }
  bool number_integer(number_integer_t v) { return put(Value(v)); }
  bool number_unsigned(number_unsigned_t v) { return put(Value(v)); }
  bool number_float(number_float_t v, const string_t&) { return put(Value(v)); }
  bool string(string_t& v) { return put(Value(std::move(v))); }
  bool binary(binary_t& v) { return put(Value::binary(std::move(v))); }
  bool start_object(std::size_t) { return open(Value::object()); }
  bool key(string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Value::array()); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    std::string what = e.what();
    // The library's message starts with its own tag in brackets; the reader needs the rest.
    if (!what.empty() && what.front() == '[') {
      auto close = what.find("] ");
      if (close != std::string::npos) what = what.substr(close + 2);
    }
    error_ = "not JSON (" + what + ")";
    return false;
  }

  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  Value* place(Value&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Value& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(v));
      return &parent.back();
    }
    Value& slot = parent[key_];
    slot = std::move(v);
    return &slot;
  }
  bool put(Value&& v) {
    place(std::move(v));
    return true;
  }
  bool open(Value&& container) {
    if (stack_.size() >= static_cast<std::size_t>(MAX_JSON_DEPTH)) {
      error_ = "nested more than " + std::to_string(MAX_JSON_DEPTH) + " levels deep";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
  std::string error_;
};

}  // namespace

bool is_valid_utf8(std::string_view text, std::size_t* bad_offset) {
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    if (decode_one(text, i) < 0) {
      if (bad_offset) *bad_offset = i;
      return false;
    }
  }
  return true;
}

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
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        append_string(out, it.key());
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
  if (!is_valid_utf8(text, &bad)) {
    throw JsonTextError("not valid UTF-8 (at byte " + std::to_string(bad) + ")");
  }
  Builder builder;
  bool ok = Value::sax_parse(text.begin(), text.end(), &builder);
  if (!ok) throw JsonTextError(builder.error().empty() ? "not JSON" : builder.error());
  return builder.take();
}

}  // namespace vl_cep_engine
