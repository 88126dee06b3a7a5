#include "engine/value.h"

#include "engine/wire.h"

namespace vl_cep_engine {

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
