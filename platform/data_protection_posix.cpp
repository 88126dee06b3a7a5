// The data-protection seam on Linux: libsodium's secretbox (XSalsa20-Poly1305).
//
// The box key is BLAKE2b, keyed with 32 random bytes of the user's key file, over the machine
// id and the entropy. The key file lives in the user's data folder, not in the engine's state
// folder, and only its owner may read it (the file is 0600 and must stay so), so a copied state
// folder does not unwrap for another user, and the machine id keeps a copied key file from
// unwrapping on another machine.
//
// Blob layout: "VLP" 0x01, the 24-byte nonce, then the box of: the description's length
// (4 bytes, little-endian), the description and the data.

#include "platform/data_protection.h"
#include "platform/data_protection_posix.h"

#include <sodium.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace vl_platform::data_protection {
namespace {

constexpr unsigned char kMagic[4] = {'V', 'L', 'P', 0x01};
constexpr std::size_t kKeyBytes = 32;
static_assert(crypto_secretbox_KEYBYTES == kKeyBytes);

// Bytes that are wiped when they go.
class Secret {
 public:
  explicit Secret(std::size_t n) : bytes_(n) {}
  ~Secret() {
    if (!bytes_.empty()) sodium_memzero(bytes_.data(), bytes_.size());
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  unsigned char* data() { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }

 private:
  std::vector<unsigned char> bytes_;
};

bool sodium_ready() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::string> read_machine_id() {
  for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(p);
    std::string id;
    if (in && std::getline(in, id)) {
      while (!id.empty() && (id.back() == ' ' || id.back() == '\r' || id.back() == '\t')) id.pop_back();
      if (!id.empty()) return id;
    }
  }
  return std::nullopt;
}

bool read_exact(int fd, unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const unsigned char* in, std::size_t n) {
  std::size_t put = 0;
  while (put < n) {
    ssize_t r = ::write(fd, in + put, n - put);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    put += static_cast<std::size_t>(r);
  }
  return true;
}

// Reads the key file, which must be a regular file of exactly 32 bytes that belongs to this
// user and that nobody else may read or write.
bool read_key(const std::filesystem::path& file, Secret& key) {
  int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeyBytes) &&
            read_exact(fd, key.data(), kKeyBytes);
  ::close(fd);
  return ok;
}

// Makes the key file when there is none. Two processes may race here: each writes a complete
// file under a name of its own and links it into place, and the loser reads the winner's.
bool create_key(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::path folder = file.parent_path();
  std::filesystem::create_directories(folder.parent_path(), ec);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  Secret key(kKeyBytes);
  randombytes_buf(key.data(), key.size());
  std::filesystem::path tmp = folder / (".token.key." + std::to_string(::getpid()) + "." +
                                        std::to_string(randombytes_random()));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = write_all(fd, key.data(), key.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok && ::link(tmp.c_str(), file.c_str()) != 0 && errno != EEXIST) ok = false;
  ::unlink(tmp.c_str());
  return ok;
}

void put_u32(std::vector<unsigned char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}

// The box key for this scope and entropy.
bool derive(const Scope& scope, std::string_view entropy, bool create, Secret& box_key) {
  Secret file_key(kKeyBytes);
  if (!read_key(scope.key_file, file_key)) {
    if (!create || !create_key(scope.key_file) || !read_key(scope.key_file, file_key)) return false;
  }
  static constexpr std::string_view kLabel = "Vellora data protection 1";
  std::vector<unsigned char> msg(kLabel.begin(), kLabel.end());
  put_u32(msg, static_cast<std::uint32_t>(scope.machine_id.size()));
  msg.insert(msg.end(), scope.machine_id.begin(), scope.machine_id.end());
  put_u32(msg, static_cast<std::uint32_t>(entropy.size()));
  msg.insert(msg.end(), entropy.begin(), entropy.end());
  return crypto_generichash(box_key.data(), box_key.size(), msg.data(), msg.size(),
                            file_key.data(), file_key.size()) == 0;
}

}  // namespace

std::optional<Scope> user_scope() noexcept {
  try {
    std::filesystem::path data;
    const char* xdg = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (xdg && *xdg == '/') {
      data = xdg;
    } else if (home && *home == '/') {
      data = std::filesystem::path(home) / ".local" / "share";
    } else {
      return std::nullopt;
    }
    auto id = read_machine_id();
    if (!id) return std::nullopt;
    return Scope{data / "vellora" / "token.key", *id};
  } catch (...) {
    return std::nullopt;
  }
}

bool available() noexcept {
  static const bool yes = [] {
    try {
      return sodium_ready() && read_machine_id().has_value();
    } catch (...) {
      return false;
    }
  }();
  return yes;
}

std::optional<std::string> protect_in(const Scope& scope, std::string_view data,
                                      std::string_view description, std::string_view entropy) noexcept {
  try {
    if (!sodium_ready() || scope.machine_id.empty() || scope.key_file.empty()) return std::nullopt;
    Secret key(kKeyBytes);
    if (!derive(scope, entropy, true, key)) return std::nullopt;
    Secret plain(4 + description.size() + data.size());
    std::uint32_t n = static_cast<std::uint32_t>(description.size());
    for (int i = 0; i < 4; ++i) plain.data()[i] = static_cast<unsigned char>(n >> (8 * i));
    std::copy(description.begin(), description.end(), plain.data() + 4);
    std::copy(data.begin(), data.end(), plain.data() + 4 + description.size());
    std::string blob(sizeof kMagic + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(blob.data());
    std::copy(std::begin(kMagic), std::end(kMagic), out);
    unsigned char* nonce = out + sizeof kMagic;
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, plain.data(), plain.size(), nonce,
                              key.data()) != 0) {
      return std::nullopt;
    }
    return blob;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> unprotect_in(const Scope& scope, std::string_view blob,
                                        std::string_view entropy) noexcept {
  try {
    constexpr std::size_t head = sizeof kMagic + crypto_secretbox_NONCEBYTES;
    if (!sodium_ready() || blob.size() < head + crypto_secretbox_MACBYTES + 4) return std::nullopt;
    const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
    if (!std::equal(std::begin(kMagic), std::end(kMagic), in)) return std::nullopt;
    Secret key(kKeyBytes);
    if (!derive(scope, entropy, false, key)) return std::nullopt;
    std::size_t box = blob.size() - head;
    Secret plain(box - crypto_secretbox_MACBYTES);
    if (crypto_secretbox_open_easy(plain.data(), in + head, box, in + sizeof kMagic, key.data()) != 0) {
      return std::nullopt;
    }
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(plain.data()[i]) << (8 * i);
    if (n > plain.size() - 4) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(plain.data()) + 4 + n, plain.size() - 4 - n);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> protect(std::string_view data, std::string_view description,
                                   std::string_view entropy) noexcept {
  if (!available()) return std::nullopt;
  auto scope = user_scope();
  if (!scope) return std::nullopt;
  return protect_in(*scope, data, description, entropy);
}

std::optional<std::string> unprotect(std::string_view blob, std::string_view entropy) noexcept {
  if (!available()) return std::nullopt;
  auto scope = user_scope();
  if (!scope) return std::nullopt;
  return unprotect_in(*scope, blob, entropy);
}

}  // namespace vl_platform::data_protection
