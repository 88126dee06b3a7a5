#include "platform/shell.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include "platform/child_process_win32.h"
#include "platform/win32_text.h"

namespace vl_platform::shell {

std::string open_with_default_app(const std::filesystem::path& target) {
  // The shell may start a COM server to carry out the verb; it needs COM on this thread.
  HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  info.lpVerb = nullptr;  // the default verb, as a double click
  std::wstring file = target.native();
  info.lpFile = file.c_str();
  info.nShow = SW_SHOWNORMAL;
  std::string error;
  // ShellExecuteExW lets the engine choose nothing of what the application it starts inherits.
  // It runs while no child of the engine is being started, so no end of a child's pipe is
  // inheritable then; the sockets, which Winsock makes inheritable, are kept from children
  // where they are made (child_process::keep_from_children).
  child_process::windows::while_no_child_starts([&] {
    if (!ShellExecuteExW(&info)) error = win32::describe_error(GetLastError());
  });
  if (SUCCEEDED(init)) CoUninitialize();
  return error;
}

}  // namespace vl_platform::shell
