#include "service/values.h"
#include "text/ascii.h"

#include <cmath>
#include <limits>
#include <new>

namespace vl_client {

const Value* member(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Value parse_answer(std::string_view body) {
  try {
    return vl_json::read_json(body, vl_json::Rules::lenient);
  } catch (const vl_json::JsonTextError&) {
  } catch (const std::bad_alloc&) {
  }
  return Value(Value::value_t::discarded);
}

bool is_set(const Value* v) { return v && vl_json::is_set(*v); }

std::string text_form(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return v.dump(-1, ' ', false, Value::error_handler_t::replace);
}

long long whole_number(const Value* v) {
  constexpr long long kMax = std::numeric_limits<long long>::max();
  constexpr long long kMin = std::numeric_limits<long long>::min();
  if (!is_set(v)) return 0;
  if (v->is_number_unsigned()) {
    auto u = v->get<unsigned long long>();
    return u > static_cast<unsigned long long>(kMax) ? kMax : static_cast<long long>(u);
  }
  if (v->is_number_integer()) return v->get<long long>();
  if (v->is_number_float()) {
    double d = std::trunc(v->get<double>());
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return kMax;
    if (d <= -9.2233720368547758e18) return kMin;
    return static_cast<long long>(d);
  }
  if (v->is_string()) {
    const std::string_view s = vl_text::trim_ascii_blanks(v->get_ref<const std::string&>());
    std::size_t i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    if (i == s.size()) return 0;
    long long value = 0;
    bool overflow = false;
    for (; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return 0;
      int digit = s[i] - '0';
      if (value > (kMax - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
    }
    if (overflow) return negative ? kMin : kMax;
    return negative ? -value : value;
  }
  return 0;
}

std::string minutes_seconds(double seconds) {
  long long s = seconds > 0 ? static_cast<long long>(seconds) : 0;
  std::string sec = std::to_string(s % 60);
  if (sec.size() < 2) sec = "0" + sec;
  return std::to_string(s / 60) + ":" + sec;
}

}  // namespace vl_client
