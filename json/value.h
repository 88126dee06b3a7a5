// The JSON value of every subsystem: an ordered JSON value whose objects keep their keys in the
// order in which they were set, and the one rule of when such a value counts as set.
#pragma once

#include <nlohmann/json.hpp>

namespace vl_json {

using Value = nlohmann::ordered_json;

// True when `v` counts as set: it is none of null, false, 0, an empty text, an empty list and
// an empty object. A discarded value (what a failed parse leaves) is not set; a binary value is
// set when it holds bytes.
bool is_set(const Value& v);

}  // namespace vl_json
