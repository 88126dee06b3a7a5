#include "platform/paths.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "platform/win32_text.h"

namespace fs = std::filesystem;

namespace vl_platform::paths {

std::optional<std::string> env_text(const char* name) {
  auto value = env_path(name);
  if (!value) return std::nullopt;
  return win32::narrow(value->native());
}

std::optional<fs::path> env_path(const char* name) {
  std::wstring wide = win32::widen(name);
  DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return fs::path();
  }
  std::wstring value(n, L'\0');
  DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  value.resize(got);
  return fs::path(value);
}

fs::path home_folder() {
  if (auto profile = env_path("USERPROFILE"); profile && !profile->empty()) return *profile;
  auto drive = env_path("HOMEDRIVE");
  auto rest = env_path("HOMEPATH");
  if (drive && rest) return fs::path(drive->native() + rest->native());
  return {};
}

std::optional<fs::path> documents_folder() {
  wchar_t buffer[MAX_PATH] = {};
  // Flags 0 ask for the folder's current path, which follows a redirected Documents folder.
  if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, buffer)) && buffer[0]) {
    return fs::path(buffer);
  }
  return std::nullopt;
}

fs::path program_path() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return fs::path(std::wstring(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}

fs::path temp_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  return ec ? fs::path(L"C:\\Windows\\Temp") : tmp;
}

namespace {

// The form of an absolute path that the system takes beyond MAX_PATH characters.
std::wstring long_form(const fs::path& absolute) {
  const std::wstring& text = absolute.native();
  if (text.rfind(L"\\\\?\\", 0) == 0) return text;
  if (text.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + text.substr(2);
  return L"\\\\?\\" + text;
}

// What opening an existing file or folder, through links and junctions, found.
struct Opened {
  std::optional<fs::path> final_name;  // the final name, when it opened and could be named
  bool missing = false;                // nothing of that name exists
};

Opened final_name_of_existing(const fs::path& p) {
  const std::wstring name = long_form(p);
  HANDLE h = CreateFileW(name.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    return {std::nullopt, code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND};
  }
  std::wstring out(1024, L'\0');
  DWORD n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                      FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  if (n >= out.size()) {
    out.resize(n + 1);
    n = GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                  FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
  }
  CloseHandle(h);
  if (n == 0 || n >= out.size()) return {};
  out.resize(n);
  if (out.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    out = L"\\\\" + out.substr(8);
  } else if (out.rfind(L"\\\\?\\", 0) == 0) {
    out = out.substr(4);
  }
  return {fs::path(out), false};
}

}  // namespace

std::optional<fs::path> final_path(const fs::path& p) {
  std::error_code ec;
  fs::path absolute = p.empty() ? fs::current_path(ec) : fs::absolute(p, ec);
  if (ec) return std::nullopt;
  absolute = absolute.lexically_normal().make_preferred();
  // Resolve the longest part that exists, then append the rest as it was given. Only a part
  // that does not exist is stepped over: one that exists but cannot be resolved ends it.
  fs::path existing = absolute;
  fs::path rest;
  while (!existing.empty()) {
    const Opened opened = final_name_of_existing(existing);
    if (opened.final_name) {
      fs::path out = *opened.final_name;
      if (!rest.empty()) out /= rest;
      return out.lexically_normal();
    }
    if (!opened.missing) return std::nullopt;
    if (existing == existing.root_path() || !existing.has_relative_path()) break;
    rest = rest.empty() ? existing.filename() : existing.filename() / rest;
    existing = existing.parent_path();
  }
  return absolute;
}

bool is_strictly_inside(const fs::path& folder, const fs::path& candidate) {
  std::wstring root = folder.lexically_normal().make_preferred().native();
  while (root.size() > 3 && root.back() == L'\\') root.pop_back();
  if (root.empty() || root.back() != L'\\') root += L'\\';
  std::wstring item = candidate.lexically_normal().make_preferred().native();
  if (item.size() <= root.size()) return false;
  // Windows file names ignore letter case.
  return CompareStringOrdinal(item.data(), static_cast<int>(root.size()), root.data(),
                              static_cast<int>(root.size()), TRUE) == CSTR_EQUAL;
}

std::size_t longest_path() { return MAX_PATH - 1; }

}  // namespace vl_platform::paths
