#include "engine/value.h"

#include "engine/wire.h"

namespace vl_cep_engine {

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

std::string path_text(const std::filesystem::path& p) {
  auto text = p.u8string();
  return std::string(text.begin(), text.end());
}

std::filesystem::path path_from_text(const std::string& text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string value_text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return to_wire(v);
}

}  // namespace vl_cep_engine
