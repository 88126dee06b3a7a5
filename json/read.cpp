#include "json/read.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <exception>
#include <functional>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "text/ascii.h"
#include "text/utf8.h"

namespace vl_json {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The members of an object being read, in their order.
using Members = std::vector<std::pair<std::string, Value>>;

// Where each key of an object being read sits among its members. The object's own lookup goes
// through its members one by one, which would make reading an object of n keys cost n * n / 2
// comparisons: hours for the keys that the value bound allows. Small objects are searched
// directly; from kIndexFrom members on, the keys' hashes are indexed.
class KeyIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position of `key` among `members`, or npos.
  std::size_t find(const Members& members, const std::string& key) const {
    if (members.size() < kIndexFrom) {
      for (std::size_t i = 0; i < members.size(); ++i) {
        if (members[i].first == key) return i;
      }
      return npos;
    }
    const auto [first, last] = by_hash_.equal_range(hash_(key));
    for (auto it = first; it != last; ++it) {
      if (members[it->second].first == key) return it->second;
    }
    return npos;
  }

  // Notes that `key` is about to be added after the last of `members`.
  void add(const Members& members, const std::string& key) {
    if (members.size() + 1 < kIndexFrom) return;
    if (by_hash_.empty()) {
      for (std::size_t i = 0; i < members.size(); ++i) by_hash_.emplace(hash_(members[i].first), i);
    }
    by_hash_.emplace(hash_(key), members.size());
  }

 private:
  static constexpr std::size_t kIndexFrom = 16;
  std::hash<std::string> hash_;
  std::unordered_multimap<std::size_t, std::size_t> by_hash_;
};

// Empties `v` from its leaves up. The value's own destructor moves the members of every list
// and object into a list of its own, which it must allocate: out of memory, that allocation
// fails inside a destructor and ends the process. Once emptied this way, nothing in `v` needs
// that list, so a value can be dropped while memory is short. The depth bound holds the
// recursion.
void dismantle(Value& v) noexcept {
  if (v.is_array()) {
    for (auto& item : v) dismantle(item);
    v.get_ref<Value::array_t&>().clear();
  } else if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) dismantle(it.value());
    v.get_ref<Value::object_t&>().clear();
  }
}

// Dismantles a value being read, or the members of an object being read, when reading it fails
// (out of memory above all), so that unwinding allocates nothing.
class DismantleOnFailure {
 public:
  explicit DismantleOnFailure(Value& v) : value_(&v) {}
  explicit DismantleOnFailure(Members& members) : members_(&members) {}
  DismantleOnFailure(const DismantleOnFailure&) = delete;
  DismantleOnFailure& operator=(const DismantleOnFailure&) = delete;
  ~DismantleOnFailure() {
    if (std::uncaught_exceptions() <= exceptions_) return;
    if (value_) dismantle(*value_);
    if (members_) {
      for (auto& member : *members_) dismantle(member.second);
    }
  }

 private:
  Value* value_ = nullptr;
  Members* members_ = nullptr;
  const int exceptions_ = std::uncaught_exceptions();
};

// Written here rather than taken from the JSON library because the library's reader keeps two
// growing copies of every text it reads (one for the value, one for error messages): for a
// body that is mostly one large data URL that triples the memory a request needs. This reader
// builds each text once, at its final size. Under strict rules the input is already known to
// be valid UTF-8.
class Reader {
 public:
  Reader(std::string_view text, Rules rules) : s_(text), lenient_(rules == Rules::lenient) {}

  Value document() {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") i_ = 3;  // a byte-order mark is allowed
    skip_blanks();
    Value v = value(0);
    DismantleOnFailure guard(v);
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

  // The members are gathered in a list of their own and moved into the object at the end, in one
  // allocation: the object's own list copies every member, values and all, each time it grows,
  // and out of memory such a copy fails where nothing can undo it.
  Value object(int depth) {
    check_depth(depth);
    ++i_;
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == '}') {
      ++i_;
      return Value::object();
    }
    Members members;
    DismantleOnFailure guard(members);
    KeyIndex index;
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size() || s_[i_] != '"') fail("expected a key in double quotes");
      std::string key = text();
      skip_blanks();
      expect(':');
      skip_blanks();
      Value member = value(depth);
      DismantleOnFailure member_guard(member);
      // A repeated key keeps its first place and takes the last value.
      if (const std::size_t at = index.find(members, key); at != KeyIndex::npos) {
        members[at].second = std::move(member);
      } else {
        index.add(members, key);
        members.emplace_back(std::move(key), std::move(member));
      }
      skip_blanks();
      if (i_ < s_.size() && s_[i_] == ',') {
        ++i_;
        continue;
      }
      expect('}');
      Value obj = Value::object();
      auto& target = obj.get_ref<Value::object_t&>();
      target.reserve(members.size());
      for (auto& [k, v] : members) target.emplace_back(std::move(k), std::move(v));
      return obj;
    }
  }

  Value array(int depth) {
    check_depth(depth);
    ++i_;
    Value arr = Value::array();
    DismantleOnFailure guard(arr);
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == ']') {
      ++i_;
      return arr;
    }
    for (;;) {
      skip_blanks();
      Value item = value(depth);
      DismantleOnFailure item_guard(item);
      arr.push_back(std::move(item));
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

  // Appends a run of bytes without quotes, escapes or control characters. Such a run never
  // splits a UTF-8 sequence, since it ends only at an ASCII byte.
  void append_run(std::string& out, std::string_view run) {
    if (!lenient_ || vl_text::is_valid_utf8(run)) {
      out.append(run);
    } else {
      out += vl_text::to_valid_utf8(run);
    }
  }

  // The code point of a \u escape whose four digits start at `i_`, with a surrogate pair read
  // as one character. A surrogate that is not half of a pair is refused under strict rules and
  // reads as U+FFFD under lenient ones; what follows it is then read on its own.
  char32_t escaped_code_point() {
    const unsigned unit = hex4();
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (s_.substr(i_, 2) == "\\u") {
        const std::size_t after_high = i_;
        i_ += 2;
        const unsigned low = hex4();
        if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        if (!lenient_) fail("a lone surrogate in a \\u escape");
        i_ = after_high;
        return kReplacement;
      }
      if (!lenient_) fail("a lone surrogate in a \\u escape");
      return kReplacement;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      if (!lenient_) fail("a lone surrogate in a \\u escape");
      return kReplacement;
    }
    return unit;
  }

  // A text in double quotes, starting at the opening quote.
  std::string text() {
    ++i_;
    std::string out;
    for (;;) {
      // A text without escapes is copied once, at its final size.
      const std::size_t start = i_;
      while (i_ < s_.size()) {
        const unsigned char c = static_cast<unsigned char>(s_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++i_;
      }
      if (i_ >= s_.size()) fail("a text without its closing quote");
      append_run(out, s_.substr(start, i_ - start));
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return out;
      }
      if (c < 0x20) fail("a control character inside a text");
      ++i_;
      if (i_ >= s_.size()) fail("a text without its closing quote");
      const char e = s_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': vl_text::put_utf8(out, escaped_code_point()); break;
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
  const bool lenient_;
  std::size_t i_ = 0;
};

// The number of values in `text`, counted without building any, and stopping once it passes
// `limit`. For JSON text the count is exact: every list, object, text and run of number or
// literal characters outside texts is one value, except that a text followed by a colon is a
// key. For text that is not JSON the count means nothing; the reader refuses such text anyway.
std::size_t count_values(std::string_view text, std::size_t limit) {
  auto scalar_char = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
  };
  // Signed, since text that is not JSON may hold more colons than values.
  long long values = 0;
  const long long bound = static_cast<long long>(limit);
  bool in_scalar = false;
  for (std::size_t i = 0; i < text.size() && values <= bound; ++i) {
    const char c = text[i];
    if (scalar_char(c)) {
      if (!in_scalar) ++values;
      in_scalar = true;
      continue;
    }
    in_scalar = false;
    if (c == '{' || c == '[') {
      ++values;
    } else if (c == ':') {
      --values;
    } else if (c == '"') {
      ++values;
      for (++i; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\') ++i;  // the escaped character cannot end the text
      }
    }
  }
  return values > 0 ? static_cast<std::size_t>(values) : 0;
}

}  // namespace

Value read_json(std::string_view text, Rules rules) {
  if (rules == Rules::strict) {
    std::size_t bad = 0;
    if (!vl_text::is_valid_utf8(text, &bad)) {
      throw JsonTextError("not valid UTF-8 (at byte " + std::to_string(bad) + ")");
    }
  }
  // Counted before anything is built, so that a refused text costs no memory of its own.
  if (count_values(text, MAX_JSON_VALUES) > MAX_JSON_VALUES) {
    throw JsonTextError("made of more than " + std::to_string(MAX_JSON_VALUES) + " values");
  }
  return Reader(text, rules).document();
}

}  // namespace vl_json
