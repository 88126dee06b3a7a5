#include "platform/process_info.h"

#include <windows.h>

namespace vl_platform::process_info {

bool is_alive(std::int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return false;
  // Not signalled yet means the process still runs; an exited process or a failed wait is gone.
  DWORD result = WaitForSingleObject(h, 0);
  CloseHandle(h);
  return result == WAIT_TIMEOUT;
}

std::int64_t own_pid() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

}  // namespace vl_platform::process_info
