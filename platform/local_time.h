// Calendar time, local and universal, read in a way that is safe from several threads at once.
#pragma once

#include <ctime>

namespace vl_platform::local_time {

// Breaks `t` down into the local time zone's calendar fields. Never throws; on failure the
// fields are all zero.
std::tm breakdown(std::time_t t);

// The same in Coordinated Universal Time.
std::tm utc_breakdown(std::time_t t);

}  // namespace vl_platform::local_time
