// DPAPI behind the data-protection seam, as wine and Windows run it.

#include "platform/data_protection.h"

#include <gtest/gtest.h>

namespace vl_platform::data_protection {
namespace {

TEST(DataProtectionWin32, RoundTripsBytes) {
  EXPECT_TRUE(available());
  for (const std::string& data : {std::string("tok_123"), std::string("Jeton-\xc3\xa9t\xc3\xa9-\xe6\x97\xa5"),
                                  std::string("with\0nul", 8), std::string(5000, 'z')}) {
    auto blob = protect(data, "Vellora session token", "entropy-1");
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->find(data), std::string::npos);
    EXPECT_EQ(unprotect(*blob, "entropy-1"), data);
  }
}

TEST(DataProtectionWin32, AnotherEntropyOrADamagedBlobUnwrapsToNothing) {
  auto blob = *protect("secret", "desc", "entropy-1");
  EXPECT_FALSE(unprotect(blob, "entropy-2"));
  EXPECT_FALSE(unprotect(blob, ""));
  std::string bad = blob;
  bad[bad.size() - 1] ^= 0x01;  // the signature
  EXPECT_FALSE(unprotect(bad, "entropy-1"));
  bad = blob;
  bad[bad.size() - 30] ^= 0x20;  // the protected data
  EXPECT_FALSE(unprotect(bad, "entropy-1"));
  EXPECT_FALSE(unprotect(blob.substr(0, blob.size() / 2), "entropy-1"));
  EXPECT_FALSE(unprotect("not a blob at all", "entropy-1"));
  EXPECT_FALSE(unprotect("", "entropy-1"));
}

}  // namespace
}  // namespace vl_platform::data_protection
