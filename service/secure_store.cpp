#include "service/secure_store.h"

#include "platform/data_protection.h"
#include "service/base64.h"

#include <cstdint>

namespace secure_store {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing beyond U+10FFFF.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

bool available() noexcept { return vl_platform::data_protection::available(); }

std::string protect(std::string_view text) noexcept {
  try {
    if (text.empty() || !available() || !valid_utf8(text)) return {};
    auto blob = vl_platform::data_protection::protect(text, _DESCRIPTION, _ENTROPY);
    if (!blob || blob->empty()) return {};
    return vl_client::base64_encode(*blob);
  } catch (...) {
    return {};
  }
}

std::string unprotect(std::string_view blob_b64) noexcept {
  try {
    if (blob_b64.empty() || !available()) return {};
    std::string blob = vl_client::base64_decode_lenient(blob_b64);
    if (blob.empty()) return {};
    auto data = vl_platform::data_protection::unprotect(blob, _ENTROPY);
    if (!data || !valid_utf8(*data)) return {};
    return *data;
  } catch (...) {
    return {};
  }
}

}  // namespace secure_store
