#include "engine/dispatch.h"

#include <algorithm>
#include <stdexcept>

#include "engine/errors.h"

namespace vl_cep_engine {

#define VL_METHOD_GROUP(concern) void register_##concern##_methods(MethodTable& table);
#include "engine/method_groups.inc"
#undef VL_METHOD_GROUP

bool is_public_method(std::string_view name) {
  return std::find(PUBLIC_METHODS.begin(), PUBLIC_METHODS.end(), name) != PUBLIC_METHODS.end();
}

bool is_open_method(std::string_view name) {
  const Method* method = method_table().find(name);
  return method != nullptr && method->access == Access::open;
}

void MethodTable::add(Method method) {
  const std::string& name = method.name;
  if (!is_public_method(name)) {
    throw std::logic_error("cannot register \"" + name + "\": not a public method");
  }
  if (methods_.count(name)) throw std::logic_error("\"" + name + "\" registered twice");
  bool seen_default = false;
  for (const Param& p : method.params) {
    if (p.default_value) {
      seen_default = true;
    } else if (seen_default) {
      throw std::logic_error("\"" + name + "\": required parameter after a default");
    }
  }
  std::string key = name;
  methods_.emplace(std::move(key), std::move(method));
}

const Method* MethodTable::find(std::string_view name) const {
  auto it = methods_.find(name);
  return it == methods_.end() ? nullptr : &it->second;
}

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> out;
  for (const auto& entry : methods_) out.push_back(entry.first);
  return out;
}

namespace {

std::string count_text(std::size_t n, const char* word) {
  return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

}  // namespace

Args fit_arguments(const Method& method, std::vector<Value> given) {
  const auto& params = method.params;
  if (given.size() > params.size()) {
    std::string message = method.name + " takes ";
    message += params.empty() ? std::string("no arguments")
                              : "at most " + count_text(params.size(), "argument");
    message += ", but " + std::to_string(given.size()) + (given.size() == 1 ? " was" : " were") +
               " given.";
    throw RequestRefused(message);
  }
  Args args = std::move(given);
  for (std::size_t i = args.size(); i < params.size(); ++i) {
    if (!params[i].default_value) {
      throw RequestRefused(method.name + " needs the argument \"" + params[i].name + "\".");
    }
    args.push_back(*params[i].default_value);
  }
  return args;
}

const MethodTable& method_table() {
  static const MethodTable table = [] {
    MethodTable t;
#define VL_METHOD_GROUP(concern) register_##concern##_methods(t);
#include "engine/method_groups.inc"
#undef VL_METHOD_GROUP
    return t;
  }();
  return table;
}

}  // namespace vl_cep_engine
