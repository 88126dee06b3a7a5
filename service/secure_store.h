// secure_store: keeps the web service's session token protected for the current user.
//
// The token is wrapped by the data-protection seam (DPAPI for the current Windows user; on
// Linux a key of the user's own, bound to this machine) with a fixed description and entropy,
// and handed back as printable text: the standard Base64 of the protected blob, nothing added.
// Only the same user on the same machine can unwrap it.
//
// Every function fails soft: whatever goes wrong, the answer is an empty text, never an error.
// An empty answer from protect() means "store nothing" (a token is never stored in the clear
// instead); an empty answer from unprotect() means there is no usable saved session. The
// functions keep no state and may be called from any thread at once.
#pragma once

#include <string>
#include <string_view>

namespace secure_store {

// The description kept inside every protected blob; unprotecting ignores it.
inline constexpr std::string_view _DESCRIPTION = "Vellora session token";
// The optional entropy of every protection and unprotection: it scopes the blobs to this
// program (another program of the same user cannot unwrap them without it). Fixed for the life
// of the product: blobs written under one value cannot be read under another.
inline constexpr std::string_view _ENTROPY = "VelloraIllustratorToken-v1.0";
static_assert(_ENTROPY.size() == 28);

// True when the data-protection service can be called; decided once.
bool available() noexcept;

// The protected text of a non-empty UTF-8 token; "" for an empty or non-UTF-8 text, when the
// service is unavailable, or when anything fails.
std::string protect(std::string_view text) noexcept;

// The token that protect() wrapped; "" for an empty text, a text with a character outside
// ASCII or that is not Base64 (characters outside the alphabet, such as line breaks, are
// skipped), a blob of another user, machine or entropy, a damaged blob, data that is not
// UTF-8, or when the service is unavailable.
std::string unprotect(std::string_view blob_b64) noexcept;

}  // namespace secure_store
