// The Linux data-protection layer with its scope made explicit, for the tests that show that a
// blob does not unwrap with another user's key file or on another machine. The engine uses
// the functions of data_protection.h, which take the scope of the running user.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vl_platform::data_protection {

struct Scope {
  // The user's key file; created, with its folder, on the first protect().
  std::filesystem::path key_file;
  // This machine's id.
  std::string machine_id;
};

// The running user's scope: the key file "vellora/token.key" in $XDG_DATA_HOME, or in
// $HOME/.local/share when that is unset; the machine id from /etc/machine-id, or from
// /var/lib/dbus/machine-id. Empty when either cannot be found.
std::optional<Scope> user_scope() noexcept;

std::optional<std::string> protect_in(const Scope& scope, std::string_view data,
                                      std::string_view description, std::string_view entropy) noexcept;
std::optional<std::string> unprotect_in(const Scope& scope, std::string_view blob,
                                        std::string_view entropy) noexcept;

}  // namespace vl_platform::data_protection
