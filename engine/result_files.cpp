#include "engine/result_files.h"

#include "engine/log.h"

namespace vl_cep_engine {

std::string result_stamp(std::time_t when) { return local_time_text(when, "%Y%m%d-%H%M%S"); }

std::string result_stamp_now() { return result_stamp(std::time(nullptr)); }

}  // namespace vl_cep_engine
