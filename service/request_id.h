// Request ids of generation runs.
#pragma once

#include <string>

namespace vl_client {

// A random version-4 UUID written as 32 lower-case hexadecimal digits without hyphens, drawn
// from the system's random source.
std::string new_request_id();

}  // namespace vl_client
