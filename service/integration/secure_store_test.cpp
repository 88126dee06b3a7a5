// The session-token store on this platform's data-protection service (DPAPI on Windows, the
// libsodium layer with a key file in the user's data folder on Linux).

#include "service/secure_store.h"

#include "platform/data_protection.h"
#include "service/base64.h"

#include <gtest/gtest.h>

namespace {

const std::string kTokens[] = {
    "tok_4fc38b5e666cd67548d8cb03159d5c32",
    "x",
    "Jeton-été-日本語-🎨",          // outside ASCII: travels as UTF-8
    std::string(4096, 'q'),
};

TEST(SecureStore, IsAvailable) { EXPECT_TRUE(secure_store::available()); }

TEST(SecureStore, RoundTripsTokens) {
  for (const std::string& token : kTokens) {
    std::string blob = secure_store::protect(token);
    ASSERT_FALSE(blob.empty()) << token;
    EXPECT_EQ(blob.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(secure_store::unprotect(blob), token);
  }
}

TEST(SecureStore, ProtectingTwiceGivesTwoTextsThatBothUnprotect) {
  std::string a = secure_store::protect("same token");
  std::string b = secure_store::protect("same token");
  EXPECT_NE(a, b);
  EXPECT_EQ(secure_store::unprotect(a), "same token");
  EXPECT_EQ(secure_store::unprotect(b), "same token");
}

TEST(SecureStore, AWrappedTextStillUnprotects) {
  std::string blob = secure_store::protect("wrapped token");
  std::string wrapped;
  for (std::size_t i = 0; i < blob.size(); i += 20) wrapped += blob.substr(i, 20) + "\r\n";
  EXPECT_EQ(secure_store::unprotect(wrapped), "wrapped token");
}

TEST(SecureStore, EmptyInputsAnswerEmptyTexts) {
  EXPECT_EQ(secure_store::protect(""), "");
  EXPECT_EQ(secure_store::unprotect(""), "");
}

TEST(SecureStore, EveryBadTextUnprotectsToNothing) {
  std::string good = secure_store::protect("a token");
  // Damage in the protected data and in the signature. (Wine's DPAPI leaves some fields of
  // its blob header unchecked, so the damage is kept to the parts every implementation checks.)
  std::string damaged_data = vl_client::base64_decode_lenient(good);
  damaged_data[damaged_data.size() - 30] ^= 0x20;
  std::string damaged_sign = vl_client::base64_decode_lenient(good);
  damaged_sign[damaged_sign.size() - 1] ^= 0x01;
  std::string other_entropy =
      *vl_platform::data_protection::protect("a token", secure_store::_DESCRIPTION, "another-entropy-of-28-bytes!");
  std::string not_utf8 =
      *vl_platform::data_protection::protect("\xff\xfe bad", secure_store::_DESCRIPTION, secure_store::_ENTROPY);
  const std::string cases[] = {
      good + "\xc3\xa9",                                  // a character outside ASCII
      "not base64 at all!",                               // decodes to garbage that is no blob
      good.substr(0, good.size() - 2) + "A",              // wrong padding
      vl_client::base64_encode("plain bytes that are not a protected blob"),
      vl_client::base64_encode(damaged_data),
      vl_client::base64_encode(damaged_sign),
      vl_client::base64_encode(other_entropy),
      vl_client::base64_encode(not_utf8),
      "====",
  };
  for (const std::string& text : cases) EXPECT_EQ(secure_store::unprotect(text), "") << text;
}

TEST(SecureStore, ATextThatIsNotUtf8IsNotProtected) {
  EXPECT_EQ(secure_store::protect("bad \xff token"), "");
}

}  // namespace
