#include "platform/process_info.h"

#include <windows.h>
#include <shellapi.h>

#include "platform/win32_text.h"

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

std::vector<std::string> utf8_arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(win32::narrow(wide[i]));
  LocalFree(wide);
  return out;
}

}  // namespace vl_platform::process_info
