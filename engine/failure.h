// How the engine names and describes an unexpected failure (an exception that is none of the
// engine's refusals and none of the three user-facing error types).
#pragma once

#include <string>

namespace vl_cep_engine {

struct FailureDescription {
  std::string type_name;  // the exception's C++ type, demangled, without namespaces
  std::string message;    // what() of a std::exception; empty for anything else
  std::string trace;      // the lines written to the log after "crashed:" or "failed:"
};

// Describes the exception currently being handled. Call only inside a catch block.
// The trace names the failure and every failure nested in it (std::nested_exception), one per
// line, as "TypeName: message" and "caused by TypeName: message". C++ keeps no call stack of a
// thrown exception, so the trace holds the chain of failures, not the frames.
FailureDescription describe_current_failure();

// "TypeName: message", the form in which the user sees an unexpected failure.
inline std::string failure_text(const FailureDescription& f) {
  return f.type_name + ": " + f.message;
}

// The demangled form of a type's implementation name, with namespaces (and template
// arguments' namespaces) removed from the outermost name: "vl_client::VLError" -> "VLError".
std::string short_type_name(const char* implementation_name);

}  // namespace vl_cep_engine
