// Names of the files the engine writes into the results folder.
//
// Every result file carries the local time at which its job (or the request that starts it)
// began, as "%Y%m%d-%H%M%S" (for example 20240131-093005); every file that one job writes
// carries the same stamp, so a job takes its stamp once and uses it for all its names. Result
// files are never deleted: placed images stay linked to them.
#pragma once

#include <ctime>
#include <string>

namespace vl_cep_engine {

// The stamp for a job that begins at `when`.
std::string result_stamp(std::time_t when);

// The stamp for a job that begins now.
std::string result_stamp_now();

}  // namespace vl_cep_engine
