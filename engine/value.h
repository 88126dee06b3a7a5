// The engine's value type: every record that crosses the loopback protocol, the state file or a
// job's result is a Value, an ordered JSON value whose objects keep their keys in the order in
// which they were set. Records whose key order the panel relies on (records.h) are built as
// Values by setting their keys in that order.
#pragma once

#include "json/value.h"

namespace vl_cep_engine {

using Value = vl_json::Value;

// True when `v` counts as set (json/value.h). Panel parameters that are not set take their
// defaults.
using vl_json::is_set;

}  // namespace vl_cep_engine
