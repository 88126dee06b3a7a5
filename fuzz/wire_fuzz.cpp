// The wire form: the strict rules of the JSON reader (json/read.h), as the engine reads request
// bodies and state.json with them, and the engine's writer (every answer, state.json,
// engine.json).
//
// An input whose first byte is even is read as JSON text. The reader must agree with the JSON
// library's reader: what the library accepts (within the depth limit) the engine accepts too, as
// the same value; what the engine accepts the library accepts, unless it holds a number that a
// double cannot hold (which the engine reads as JavaScript does); a refusal for depth comes only
// for text nested more than MAX_JSON_DEPTH deep.
//
// An input whose first byte is odd describes a value (texts that are not UTF-8, numbers without
// a JSON form, keys that come out the same once written) for the writer.
//
// Whatever the engine writes must be ASCII and valid JSON with distinct keys in every object,
// read back as the value written (texts that were not UTF-8 with U+FFFD for their bad bytes,
// NaN and infinities as null, of keys that come out the same the first), and be written again
// the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "engine/wire.h"
#include "fuzz/fuzz_support.h"

namespace {

using vl_cep_engine::from_json_text;
using vl_cep_engine::JsonTextError;
using vl_cep_engine::MAX_JSON_DEPTH;
using vl_cep_engine::to_wire;
using vl_cep_engine::Value;
using vl_fuzz::depth_of;
using vl_fuzz::printable;

// Checks that every object of valid JSON text has distinct keys.
struct DistinctKeys : nlohmann::json_sax<Value> {
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    open.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!open.back().insert(k).second) repeated = true;
    return true;
  }
  bool end_object() override {
    open.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
};

// The rules of everything the writer writes: `expected` is the value it must read back as.
void check_written(const std::string& written, const Value& expected) {
  VL_FUZZ_CHECK(vl_fuzz::is_ascii(written), printable(written));
  DistinctKeys keys;
  VL_FUZZ_CHECK(Value::sax_parse(written, &keys), "not valid JSON: " + printable(written));
  VL_FUZZ_CHECK(!keys.repeated, "a key written twice: " + printable(written));
  Value back = from_json_text(written);
  VL_FUZZ_CHECK(back == expected, "read back as " + vl_fuzz::dumped(back) + " (" + back.type_name() + "), not " +
                                      vl_fuzz::dumped(expected) + " (" + expected.type_name() + ")");
  VL_FUZZ_CHECK(to_wire(back) == written, "written again differently: " + printable(written));
}

// `v` with every number that has no JSON form (an infinity read from a number beyond a double's
// range) as null, which is how the writer writes it.
Value with_null_for_infinities(const Value& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>()) ? v : Value(nullptr);
  if (v.is_array()) {
    Value out = Value::array();
    for (const auto& item : v) out.push_back(with_null_for_infinities(item));
    return out;
  }
  if (v.is_object()) {
    Value out = Value::object();
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = with_null_for_infinities(it.value());
    return out;
  }
  return v;
}

void read_text(std::string_view text) {
  std::optional<Value> ours;
  bool ours_too_deep = false;
  try {
    ours = from_json_text(text);
  } catch (const JsonTextError& e) {
    ours_too_deep = std::string_view(e.what()).find("nested more than") != std::string_view::npos;
  }
  std::optional<Value> theirs;
  bool theirs_overflow = false;
  try {
    theirs = Value::parse(text);
  } catch (const Value::out_of_range&) {
    theirs_overflow = true;  // a number beyond a double's range
  } catch (const Value::parse_error&) {
  }
  // The library takes a NUL byte for the end of its input, so it reads "1\0" as 1; such text
  // is not JSON, and only the engine's refusal counts.
  if (theirs && text.find('\0') != std::string_view::npos) {
    VL_FUZZ_CHECK(!ours, "read a text holding a NUL byte outside a text: " + printable(text));
    return;
  }
  if (theirs) {
    if (depth_of(text) <= MAX_JSON_DEPTH) {
      VL_FUZZ_CHECK(ours.has_value(), "refused what the library reads: " + printable(text));
      VL_FUZZ_CHECK(*ours == *theirs,
                    "read as " + vl_fuzz::dumped(*ours) + ", the library reads " + vl_fuzz::dumped(*theirs));
    } else {
      VL_FUZZ_CHECK(ours_too_deep, "text nested " + std::to_string(depth_of(text)) + " deep: " + printable(text));
    }
  }
  if (ours) {
    VL_FUZZ_CHECK(theirs || theirs_overflow, "read what the library refuses: " + printable(text));
    VL_FUZZ_CHECK(depth_of(text) <= MAX_JSON_DEPTH, printable(text));
    check_written(to_wire(*ours), with_null_for_infinities(*ours));
  }
  if (ours_too_deep) VL_FUZZ_CHECK(depth_of(text) > MAX_JSON_DEPTH, printable(text));
}

// ---- Values for the writer ----

// The well-formed characters of `s`, in order, without U+FFFD.
std::string well_formed_part(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = vl_fuzz::utf8_sequence_at(s, i);
    if (n == 0) {
      ++i;
      continue;
    }
    if (s.substr(i, n) != "\xEF\xBF\xBD") out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool well_formed(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = vl_fuzz::utf8_sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// A text as the writer must write it: unchanged when it is UTF-8; otherwise its bad bytes become
// U+FFFD. The number of U+FFFD per bad sequence is the writer's choice, so this answers the
// writer's own text after checking that it keeps every well-formed character and adds nothing.
std::string written_text(const std::string& s) {
  std::string written = to_wire(Value(s));
  Value back = from_json_text(written);
  VL_FUZZ_CHECK(back.is_string(), printable(written));
  const std::string& t = back.get_ref<const std::string&>();
  if (well_formed(s)) {
    VL_FUZZ_CHECK(t == s, "a UTF-8 text changed: " + printable(s) + " -> " + printable(t));
  } else {
    VL_FUZZ_CHECK(well_formed_part(t) == well_formed_part(s), printable(s) + " -> " + printable(t));
    VL_FUZZ_CHECK(t.find("\xEF\xBF\xBD") != std::string::npos, printable(s) + " -> " + printable(t));
  }
  return t;
}

// A value built from the fuzzer's bytes, and beside it the value the writer must write.
void build(FuzzedDataProvider& p, int depth, Value& made, Value& expected) {
  switch (p.ConsumeIntegralInRange<int>(0, depth < 12 ? 8 : 5)) {
    case 0: made = expected = nullptr; return;
    case 1: made = expected = p.ConsumeBool(); return;
    case 2: made = expected = p.ConsumeIntegral<std::int64_t>(); return;
    case 3: made = expected = p.ConsumeIntegral<std::uint64_t>(); return;
    case 4: {
      // Any bit pattern: NaN and the infinities included.
      std::uint64_t bits = p.ConsumeIntegral<std::uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      made = d;
      expected = std::isfinite(d) ? Value(d) : Value(nullptr);
      return;
    }
    case 5: {
      std::string s = p.ConsumeRandomLengthString(64);
      made = s;
      expected = written_text(s);
      return;
    }
    case 6:
    case 7: {
      made = expected = Value::array();
      int n = p.ConsumeIntegralInRange<int>(0, 6);
      for (int i = 0; i < n && p.remaining_bytes() > 0; ++i) {
        Value m, e;
        build(p, depth + 1, m, e);
        made.push_back(std::move(m));
        expected.push_back(std::move(e));
      }
      return;
    }
    default: {
      made = expected = Value::object();
      int n = p.ConsumeIntegralInRange<int>(0, 6);
      for (int i = 0; i < n && p.remaining_bytes() > 0; ++i) {
        std::string key = p.ConsumeRandomLengthString(8);
        Value m, e;
        build(p, depth + 1, m, e);
        if (made.contains(key)) continue;  // a Value's keys are distinct as bytes
        made[key] = std::move(m);
        std::string shown = written_text(key);
        if (!expected.contains(shown)) expected[shown] = std::move(e);
      }
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  if (data[0] % 2 == 0) {
    read_text(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    FuzzedDataProvider p(data + 1, size - 1);
    Value made, expected;
    build(p, 0, made, expected);
    check_written(to_wire(made), expected);
  }
  return 0;
}
