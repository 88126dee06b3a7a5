#include "platform/standard_streams.h"

#include <windows.h>

namespace vl_platform::standard_streams {
namespace {

void write_handle(DWORD which, std::string_view text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  while (!text.empty()) {
    DWORD written = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
        written == 0) {
      return;
    }
    text.remove_prefix(written);
  }
  // A pipe or file handle needs no flush for the reader to see the bytes; FlushFileBuffers
  // would wait for the reader on a pipe.
}

}  // namespace

// Handles that the parent did not give are simply absent on Windows, and a broken pipe makes
// WriteFile fail rather than end the process, so nothing needs preparing.
void prepare() {}

void write_out(std::string_view text) { write_handle(STD_OUTPUT_HANDLE, text); }
void write_err(std::string_view text) { write_handle(STD_ERROR_HANDLE, text); }

}  // namespace vl_platform::standard_streams
