// The Linux data-protection layer with explicit scopes: a blob unwraps only with the same key
// file, on the same machine, under the same entropy.

#include "platform/data_protection.h"
#include "platform/data_protection_posix.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace vl_platform::data_protection {
namespace {

class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("vl-dp-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Scope scope(const std::string& machine = "machine-a") const { return Scope{path_ / "data" / "vellora" / "token.key", machine}; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(DataProtectionPosix, RoundTripsAndMakesAPrivateKeyFile) {
  Folder f;
  Scope s = f.scope();
  std::string data = std::string("token \xe2\x9c\x93 with a NUL \0 inside", 27);
  auto blob = protect_in(s, data, "Vellora session token", "entropy-1");
  ASSERT_TRUE(blob);
  EXPECT_EQ(blob->find(data), std::string::npos);  // not in the clear
  EXPECT_EQ(unprotect_in(s, *blob, "entropy-1"), data);
  EXPECT_EQ(mode_of(s.key_file), 0600u);
  EXPECT_EQ(mode_of(s.key_file.parent_path()), 0700u);
  EXPECT_EQ(std::filesystem::file_size(s.key_file), 32u);
  auto again = protect_in(s, data, "Vellora session token", "entropy-1");
  EXPECT_NE(*again, *blob);  // a fresh nonce each time
  EXPECT_EQ(unprotect_in(s, *again, "entropy-1"), data);
}

TEST(DataProtectionPosix, UnwrapsOnlyInTheSameScopeAndUnderTheSameEntropy) {
  Folder mine;
  Folder theirs;
  auto blob = protect_in(mine.scope(), "secret", "d", "entropy-1");
  ASSERT_TRUE(blob);
  EXPECT_FALSE(unprotect_in(mine.scope(), *blob, "entropy-2"));           // another program
  EXPECT_FALSE(unprotect_in(mine.scope("machine-b"), *blob, "entropy-1"));  // another machine
  ASSERT_TRUE(protect_in(theirs.scope(), "x", "d", "entropy-1"));
  EXPECT_FALSE(unprotect_in(theirs.scope(), *blob, "entropy-1"));         // another user's key
  // The key file copied along to another machine does not help there.
  Folder copied;
  std::filesystem::create_directories(copied.scope().key_file.parent_path());
  std::filesystem::copy_file(mine.scope().key_file, copied.scope().key_file);
  EXPECT_EQ(unprotect_in(copied.scope("machine-a"), *blob, "entropy-1"), "secret");
  EXPECT_FALSE(unprotect_in(copied.scope("machine-b"), *blob, "entropy-1"));
}

TEST(DataProtectionPosix, RejectsDamagedBlobs) {
  Folder f;
  auto blob = *protect_in(f.scope(), "secret", "desc", "e");
  for (std::size_t i = 0; i < blob.size(); ++i) {
    std::string bad = blob;
    bad[i] ^= 0x01;
    EXPECT_FALSE(unprotect_in(f.scope(), bad, "e")) << i;
  }
  EXPECT_FALSE(unprotect_in(f.scope(), blob.substr(0, blob.size() - 1), "e"));
  EXPECT_FALSE(unprotect_in(f.scope(), "", "e"));
  EXPECT_FALSE(unprotect_in(f.scope(), "short", "e"));
}

TEST(DataProtectionPosix, UnprotectingWithoutAKeyFileMakesNone) {
  Folder f;
  EXPECT_FALSE(unprotect_in(f.scope(), std::string(100, 'x'), "e"));
  EXPECT_FALSE(std::filesystem::exists(f.scope().key_file));
}

TEST(DataProtectionPosix, RefusesAKeyFileOthersCanRead) {
  Folder f;
  Scope s = f.scope();
  auto blob = protect_in(s, "secret", "d", "e");
  ASSERT_TRUE(blob);
  std::filesystem::permissions(s.key_file, std::filesystem::perms::group_read, std::filesystem::perm_options::add);
  EXPECT_FALSE(unprotect_in(s, *blob, "e"));
  EXPECT_FALSE(protect_in(s, "secret", "d", "e"));  // and does not replace it
  std::filesystem::permissions(s.key_file, std::filesystem::perms::group_read, std::filesystem::perm_options::remove);
  EXPECT_EQ(unprotect_in(s, *blob, "e"), "secret");
}

TEST(DataProtectionPosix, ProcessesRacingForTheKeyShareOne) {
  Folder f;
  Scope s = f.scope();
  std::vector<std::string> blobs(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { blobs[i] = protect_in(s, "token " + std::to_string(i), "d", "e").value_or(""); });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) EXPECT_EQ(unprotect_in(s, blobs[i], "e"), "token " + std::to_string(i));
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(s.key_file.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1);  // no temporary file left behind
}

TEST(DataProtectionPosix, TheUserScopeFollowsTheDataFolder) {
  auto s = user_scope();
  if (!s) GTEST_SKIP() << "no machine id or home folder here";
  EXPECT_EQ(s->key_file.filename(), "token.key");
  EXPECT_EQ(s->key_file.parent_path().filename(), "vellora");
  EXPECT_FALSE(s->machine_id.empty());
  EXPECT_TRUE(available());
}

}  // namespace
}  // namespace vl_platform::data_protection
