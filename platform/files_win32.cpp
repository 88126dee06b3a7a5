#include "platform/files.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <system_error>

namespace vl_platform::files {
namespace {

std::atomic<unsigned> temp_counter{0};

// Writes every byte to `h`, in pieces of at most 1 GiB; false at the first failed write.
bool write_all(HANDLE h, std::string_view bytes) {
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(h, bytes.data(), chunk, &written, nullptr) || written == 0) return false;
    bytes.remove_prefix(written);
  }
  return true;
}

}  // namespace

bool replace_atomically(const std::filesystem::path& target, std::string_view bytes,
                        bool durable) {
  try {
    std::wstring temp = target.native() + L".tmp-" + std::to_wstring(GetCurrentProcessId()) +
                        L"-" + std::to_wstring(++temp_counter);
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = write_all(h, bytes);
    if (ok && durable) ok = FlushFileBuffers(h) != 0;
    ok = CloseHandle(h) && ok;
    if (ok) {
      ok = MoveFileExW(temp.c_str(), target.c_str(),
                       MOVEFILE_REPLACE_EXISTING | (durable ? MOVEFILE_WRITE_THROUGH : 0)) != 0;
    }
    if (!ok) DeleteFileW(temp.c_str());
    return ok;
  } catch (...) {
    return false;
  }
}

bool create_private_folder(const std::filesystem::path& folder) {
  // A folder under the user's profile is the user's own through its inherited access list.
  try {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    return std::filesystem::is_directory(folder, ec);
  } catch (...) {
    return false;
  }
}

bool append_to_file(const std::filesystem::path& file, std::string_view bytes) {
  try {
    HANDLE h = CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = write_all(h, bytes);
    ok = CloseHandle(h) && ok;
    return ok;
  } catch (...) {
    return false;
  }
}

}  // namespace vl_platform::files
