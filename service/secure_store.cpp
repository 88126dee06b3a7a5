#include "service/secure_store.h"

#include "platform/data_protection.h"
#include "service/base64.h"
#include "text/utf8.h"

namespace secure_store {

bool available() noexcept { return vl_platform::data_protection::available(); }

std::string protect(std::string_view text) noexcept {
  try {
    if (text.empty() || !available() || !vl_text::is_valid_utf8(text)) return {};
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
    if (!data || !vl_text::is_valid_utf8(*data)) return {};
    return *data;
  } catch (...) {
    return {};
  }
}

}  // namespace secure_store
