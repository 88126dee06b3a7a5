#include "engine/failure.h"

#include <cxxabi.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <typeinfo>

namespace vl_cep_engine {
namespace {

std::string demangle(const char* name) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status),
                                             std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}

// Names the exception `e` (already caught) and appends its nested causes to `trace`.
void describe_into(std::exception_ptr e, FailureDescription& out, bool outermost) {
  std::string type;
  std::string message;
  std::exception_ptr nested;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    type = short_type_name(typeid(ex).name());
    message = ex.what();
    if (auto* n = dynamic_cast<const std::nested_exception*>(&ex)) nested = n->nested_ptr();
  } catch (...) {
    const std::type_info* t = abi::__cxa_current_exception_type();
    type = t ? short_type_name(t->name()) : std::string("unknown exception");
  }
  if (outermost) {
    out.type_name = type;
    out.message = message;
  } else {
    out.trace += "\ncaused by ";
  }
  out.trace += type + ": " + message;
  if (nested) describe_into(nested, out, false);
}

}  // namespace

std::string short_type_name(const char* implementation_name) {
  std::string full = demangle(implementation_name);
  // Cut at the last "::" outside template arguments.
  int depth = 0;
  std::size_t cut = 0;
  for (std::size_t i = 0; i + 1 < full.size(); ++i) {
    char c = full[i];
    if (c == '<') ++depth;
    if (c == '>') --depth;
    if (depth == 0 && c == ':' && full[i + 1] == ':') cut = i + 2;
  }
  return full.substr(cut);
}

FailureDescription describe_current_failure() {
  FailureDescription out;
  describe_into(std::current_exception(), out, true);
  return out;
}

}  // namespace vl_cep_engine
