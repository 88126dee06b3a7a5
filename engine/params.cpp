#include "engine/params.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>

#include "engine/errors.h"

namespace vl_cep_engine {

namespace {

// A whole number read from a panel value. When the number lies beyond the 64-bit range,
// `overflow` is +1 or -1 and `value` is the nearer 64-bit bound.
struct Whole {
  std::int64_t value = 0;
  int overflow = 0;
};

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

Whole saturated(int sign) { return sign > 0 ? Whole{kMax, 1} : Whole{kMin, -1}; }

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::optional<Whole> read_text(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // The magnitude is gathered as unsigned, which holds the magnitude of the lowest 64-bit value.
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : static_cast<std::uint64_t>(kMax);
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (overflow || magnitude > (limit - digit) / 10) {
      overflow = true;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (overflow) return saturated(negative ? -1 : 1);
  if (negative) {
    if (magnitude == (std::uint64_t{1} << 63)) return Whole{kMin};
    return Whole{-static_cast<std::int64_t>(magnitude)};
  }
  return Whole{static_cast<std::int64_t>(magnitude)};
}

std::optional<Whole> read_whole(const json& value, Booleans booleans) {
  switch (value.type()) {
    case json::value_t::boolean:
      if (booleans == Booleans::refused) return std::nullopt;
      return Whole{value.get<bool>() ? 1 : 0};
    case json::value_t::number_integer:
      return Whole{value.get<std::int64_t>()};
    case json::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(kMax)) return saturated(1);
      return Whole{static_cast<std::int64_t>(u)};
    }
    case json::value_t::number_float: {
      const double d = std::trunc(value.get<double>());
      if (std::isnan(d)) return std::nullopt;
      // 2^63 is exactly representable; every double below it and at least -2^63 fits.
      if (d >= 9223372036854775808.0) return saturated(1);
      if (d < -9223372036854775808.0) return saturated(-1);
      return Whole{static_cast<std::int64_t>(d)};
    }
    case json::value_t::string:
      return read_text(value.get_ref<const std::string&>());
    default:
      return std::nullopt;
  }
}

// At most this many characters of a refused text are quoted back in the refusal, so that a
// parameter of megabytes does not travel back whole.
constexpr std::size_t kQuotedChars = 40;

// A short description of a refused value for the refusal sentence.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      // Cut after kQuotedChars characters, never inside a UTF-8 sequence.
      std::size_t end = 0;
      std::size_t chars = 0;
      while (end < text.size() && chars < kQuotedChars) {
        ++end;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
        ++chars;
      }
      return "\"" + text.substr(0, end) + (end < text.size() ? "\u2026" : "") + "\"";
    }
    case json::value_t::array:
      return "a list";
    case json::value_t::object:
      return "an object";
    case json::value_t::null:
      return "null";
    default:
      return value.dump();
  }
}

const json* find(const json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

Whole read_or_refuse(const json& value, std::string_view name, Booleans booleans) {
  const auto whole = read_whole(value, booleans);
  if (!whole) {
    throw RequestRefused("The value of " + std::string(name) + " must be a whole number, not " +
                         describe(value) + ".");
  }
  return *whole;
}

}  // namespace

bool is_set(const json& object, std::string_view key) {
  const json* value = find(object, key);
  return value != nullptr && is_set(*value);
}

json params_object(const json& params) {
  if (params.is_object()) return params;
  if (!is_set(params)) return json::object();
  throw std::invalid_argument("params must be a JSON object, not " + describe(params) + ".");
}

std::string as_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return {};
  return value.dump();
}

std::int64_t to_int(const json& value, std::string_view name, Booleans booleans) {
  const Whole whole = read_or_refuse(value, name, booleans);
  if (whole.overflow != 0) {
    throw RequestRefused("The value of " + std::string(name) + " is out of range: " +
                         describe(value) + ".");
  }
  return whole.value;
}

std::int64_t int_param(const json& object, std::string_view key, std::int64_t fallback, Booleans booleans) {
  if (!is_set(object, key)) return fallback;
  return to_int(*find(object, key), key, booleans);
}

std::int64_t clamped_int_param(const json& object, std::string_view key, std::int64_t fallback,
                               std::int64_t lo, std::int64_t hi, Booleans booleans) {
  const std::int64_t value =
      is_set(object, key) ? read_or_refuse(*find(object, key), key, booleans).value : fallback;
  return std::max(lo, std::min(hi, value));
}

int ppi_param(const json& object, int fallback, Booleans booleans) {
  return static_cast<int>(clamped_int_param(object, "ppi", fallback, MIN_PPI, MAX_PPI, booleans));
}

bool switch_default_on(const json& object, std::string_view key) {
  const json* value = find(object, key);
  return value == nullptr || is_set(*value);
}

}  // namespace vl_cep_engine
