#include "json/value.h"

namespace vl_json {

bool is_set(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      return false;
    case Value::value_t::boolean:
      return v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<Value::number_integer_t>() != 0;
    case Value::value_t::number_unsigned:
      return v.get<Value::number_unsigned_t>() != 0;
    case Value::value_t::number_float:
      return v.get<double>() != 0.0;
    case Value::value_t::string:
      // The library counts a text as one element whatever its length, so look at the text.
      return !v.get_ref<const std::string&>().empty();
    case Value::value_t::binary:
      return !v.get_binary().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return !v.empty();
  }
  return false;
}

}  // namespace vl_json
