#include "engine/log.h"

#include "engine/engine_files.h"
#include "platform/files.h"
#include "platform/local_time.h"
#include "platform/mutex.h"

namespace vl_cep_engine {
namespace {

// Held for each append to the log file, so that entries from different threads never
// interleave within one another; it guards the file, not a value in memory.
vl_platform::Mutex& log_lock() {
  static vl_platform::Mutex m;
  return m;
}

}  // namespace

std::string local_time_text(std::time_t when, const char* format) {
  std::tm parts = vl_platform::local_time::breakdown(when);
  char buffer[64];
  std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

std::string log_entry_text(std::time_t when, std::string_view message) {
  std::string out = local_time_text(when, "%Y-%m-%d %H:%M:%S");
  out += "  ";
  out.reserve(out.size() + message.size() + 2);
  for (std::size_t i = 0; i < message.size(); ++i) {
    char c = message[i];
    if (c == '\r') {
      out += "\r\n";
      if (i + 1 < message.size() && message[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out += c;
    }
  }
  out += "\r\n";
  return out;
}

void append_log(const std::filesystem::path& state_dir, const std::filesystem::path& log_file,
                std::string_view message) noexcept {
  try {
    std::string entry = log_entry_text(std::time(nullptr), message);
    create_state_folder(state_dir);
    vl_platform::MutexLock hold(log_lock());
    vl_platform::files::append_to_file(log_file, entry);
  } catch (...) {
  }
}

}  // namespace vl_cep_engine
