// The data-protection seam: wraps bytes so that only the current user on this machine, calling
// with the same entropy, can unwrap them.
//
// Windows: DPAPI in the current user's scope (CryptProtectData and CryptUnprotectData, flags 0,
// no prompt). Linux: libsodium's secretbox under a key derived from a random key file of the
// user's own (0600, in a 0700 folder of the user's data folder), the machine id and the entropy,
// so that a copied state folder does not unwrap on another machine or for another user.
//
// Every function is safe to call from any thread and never throws; failure is an empty
// optional. Secrets handed in or out are wiped from the seam's own buffers once used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vl_platform::data_protection {

// True when protection can be attempted on this system at all; decided on the first call.
bool available() noexcept;

// The opaque protected form of `data`, which keeps `description` inside it.
std::optional<std::string> protect(std::string_view data, std::string_view description,
                                   std::string_view entropy) noexcept;

// The data that protect() wrapped, when `blob` was made for this user on this machine with the
// same entropy and is undamaged.
std::optional<std::string> unprotect(std::string_view blob, std::string_view entropy) noexcept;

}  // namespace vl_platform::data_protection
