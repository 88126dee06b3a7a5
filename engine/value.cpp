#include "engine/value.h"

#include "engine/wire.h"

namespace vl_cep_engine {

std::string value_text(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  return to_wire(v);
}

}  // namespace vl_cep_engine
