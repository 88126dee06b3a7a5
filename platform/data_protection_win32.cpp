// The data-protection seam on Windows: DPAPI in the current user's scope.

#include "platform/data_protection.h"

#include <windows.h>
#include <dpapi.h>
#include <wincrypt.h>

#include <string>

#include "platform/win32_text.h"

namespace vl_platform::data_protection {
namespace {

DATA_BLOB blob_of(std::string_view s) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(s.size());
  b.pbData = reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

// Hands out DPAPI's buffer as a string and frees it, wiping it first when it held a secret.
std::string take(DATA_BLOB& out, bool wipe) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  if (wipe) SecureZeroMemory(out.pbData, out.cbData);
  LocalFree(out.pbData);
  out.pbData = nullptr;
  return s;
}

}  // namespace

bool available() noexcept { return true; }

std::optional<std::string> protect(std::string_view data, std::string_view description,
                                   std::string_view entropy) noexcept {
  try {
    if (data.size() > 0x7fffffffu || entropy.size() > 0x7fffffffu) return std::nullopt;
    DATA_BLOB in = blob_of(data);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB out{0, nullptr};
    std::wstring desc = win32::widen(description);
    if (!CryptProtectData(&in, desc.c_str(), &extra, nullptr, nullptr, 0, &out)) return std::nullopt;
    return take(out, false);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> unprotect(std::string_view blob, std::string_view entropy) noexcept {
  try {
    if (blob.empty() || blob.size() > 0x7fffffffu || entropy.size() > 0x7fffffffu) return std::nullopt;
    DATA_BLOB in = blob_of(blob);
    DATA_BLOB extra = blob_of(entropy);
    DATA_BLOB out{0, nullptr};
    LPWSTR desc = nullptr;
    if (!CryptUnprotectData(&in, &desc, &extra, nullptr, nullptr, 0, &out)) return std::nullopt;
    if (desc) LocalFree(desc);
    return take(out, true);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vl_platform::data_protection
