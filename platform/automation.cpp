// The platform-independent half of the automation seam: objects, values and their conversions.
#include "platform/automation.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/automation_internal.h"
#include "text/ascii.h"

namespace vl_platform::automation {

namespace {

thread_local bool t_prepared = false;

// Parses a whole text as a decimal number, allowing a leading sign and the words inf, infinity
// and nan. Answers false when anything is left over.
bool parse_double(std::string_view text, double& out) {
  std::string_view s = vl_text::trim_ascii_blanks(text);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return false;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // A literal beyond the double range reads as an infinity, as a script would read it.
    v = std::numeric_limits<double>::infinity();
  } else if (ec != std::errc() || end != s.data() + s.size()) {
    return false;
  }
  out = negative ? -v : v;
  return true;
}

bool parse_int(std::string_view text, std::int64_t& out) {
  std::string_view s = vl_text::trim_ascii_blanks(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

std::string shortest(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, end);
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

const char* kind_name(Value::Kind k) {
  switch (k) {
    case Value::Kind::null: return "null";
    case Value::Kind::boolean: return "a boolean";
    case Value::Kind::integer: return "an integer";
    case Value::Kind::real: return "a number";
    case Value::Kind::text: return "a text";
    case Value::Kind::list: return "a list";
    case Value::Kind::object: return "an object";
  }
  return "a value";
}

[[noreturn]] void mismatch(const Value& v, const char* wanted) {
  throw ConversionError(std::string("Expected ") + wanted + ", got " + v.describe() + ".");
}

}  // namespace

namespace internal {
void mark_thread_prepared() { t_prepared = true; }
}  // namespace internal

bool thread_prepared() { return t_prepared; }

// ---- Object ----

Object::Object(std::shared_ptr<ObjectImpl> impl) : impl_(std::move(impl)) {}

void Object::check_thread() const {
  assert(t_prepared && "automation objects are used only on a thread prepared by thread_init()");
  assert(owner_ == std::this_thread::get_id() &&
         "an automation object is used only on the thread that obtained it");
  if (!impl_) throw AutomationError("The object is not available.");
}

Value Object::get(std::string_view member) const {
  check_thread();
  return impl_->get(member);
}

void Object::put(std::string_view member, const Value& value) const {
  check_thread();
  impl_->put(member, value);
}

Value Object::call(std::string_view member, const List& args) const {
  check_thread();
  return impl_->call(member, args);
}

// ---- Value ----

bool Value::as_bool() const {
  if (auto* p = std::get_if<bool>(&v_)) return *p;
  mismatch(*this, "a boolean");
}

std::int64_t Value::as_integer() const {
  if (auto* p = std::get_if<std::int64_t>(&v_)) return *p;
  mismatch(*this, "an integer");
}

double Value::as_real() const {
  if (auto* p = std::get_if<double>(&v_)) return *p;
  mismatch(*this, "a number");
}

const std::string& Value::as_text() const {
  if (auto* p = std::get_if<std::string>(&v_)) return *p;
  mismatch(*this, "a text");
}

const List& Value::as_list() const {
  if (auto* p = std::get_if<List>(&v_)) return *p;
  mismatch(*this, "a list");
}

const Object& Value::as_object() const {
  if (auto* p = std::get_if<Object>(&v_)) return *p;
  mismatch(*this, "an object");
}

double Value::to_double() const {
  switch (kind()) {
    case Kind::integer: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::real: return std::get<double>(v_);
    case Kind::boolean: return std::get<bool>(v_) ? 1.0 : 0.0;
    case Kind::text: {
      double d = 0;
      if (parse_double(std::get<std::string>(v_), d)) return d;
      break;
    }
    default: break;
  }
  mismatch(*this, "a number");
}

std::int64_t Value::to_int() const {
  switch (kind()) {
    case Kind::integer: return std::get<std::int64_t>(v_);
    case Kind::boolean: return std::get<bool>(v_) ? 1 : 0;
    case Kind::real: {
      double d = std::trunc(std::get<double>(v_));
      // 2^63 is exactly representable; everything strictly inside (-2^63 - 1, 2^63) fits.
      if (std::isfinite(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
        return static_cast<std::int64_t>(d);
      break;
    }
    case Kind::text: {
      std::int64_t i = 0;
      if (parse_int(std::get<std::string>(v_), i)) return i;
      break;
    }
    default: break;
  }
  mismatch(*this, "a whole number");
}

std::string Value::to_text() const {
  switch (kind()) {
    case Kind::null: return "";
    case Kind::boolean: return std::get<bool>(v_) ? "true" : "false";
    case Kind::integer: return std::to_string(std::get<std::int64_t>(v_));
    case Kind::real: return shortest(std::get<double>(v_));
    case Kind::text: return std::get<std::string>(v_);
    default: break;
  }
  mismatch(*this, "a text");
}

bool Value::is_falsy() const {
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return !std::get<bool>(v_);
    case Kind::integer: return std::get<std::int64_t>(v_) == 0;
    case Kind::real: return std::get<double>(v_) == 0.0;
    case Kind::text: return std::get<std::string>(v_).empty();
    case Kind::list: return std::get<List>(v_).empty();
    case Kind::object: return false;
  }
  return false;
}

std::string Value::describe() const {
  switch (kind()) {
    case Kind::null: return "null";
    case Kind::boolean:
    case Kind::integer:
    case Kind::real: return std::string(kind_name(kind())) + " " + to_text();
    case Kind::text: {
      const std::string& s = std::get<std::string>(v_);
      return "the text \"" + (s.size() > 40 ? s.substr(0, 40) + "..." : s) + "\"";
    }
    case Kind::list: return "a list of " + std::to_string(std::get<List>(v_).size()) + " entries";
    case Kind::object: return "an object";
  }
  return "a value";
}

}  // namespace vl_platform::automation
