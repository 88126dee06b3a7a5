#include "service/base64.h"

#include "tests/support/random_bytes.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

namespace vl_client {
namespace {

TEST(Base64, EncodesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xfe", 3), "+//+"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(base64_encode(bytes), text) << text;
}

TEST(Base64, PiecesOfThreeBytesJoinIntoTheWholeText) {
  std::string bytes = vl_test::random_bytes(3 * 1000 + 2, 7);
  std::string joined;
  for (std::size_t i = 0; i < bytes.size(); i += 300) base64_append(joined, std::string_view(bytes).substr(i, 300));
  EXPECT_EQ(joined, base64_encode(bytes));
  EXPECT_EQ(joined.size(), base64_encoded_size(bytes.size()));
}

// Each row: the text and the bytes it decodes to, or nullopt when decoding fails.
TEST(Base64, DecodesLeniently) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Zm9vYmFy", "foobar"},
      {"Zm9v\r\nYmFy\n", "foobar"},               // line breaks are skipped
      {" Zm 9v-Ym_Fy: ", "foobar"},               // blanks, "-", "_", ":" are skipped
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zg==Zm9v", "f"},                          // ends with the first complete padded group
      {"Zm8=garbage!!", "fo"},
      {"=Zg==", "f"},                             // a "=" before any data is skipped
      {"Zg= =", "f"},                             // padding may be broken by skipped characters
      {"", ""},
      {"====", ""},
      {"\n\n", ""},
      {"Z", std::nullopt},                        // a last group of a single character
      {"Zm9vY", std::nullopt},
      {"Z===", std::nullopt},
      {"Zg", std::nullopt},                       // two characters without their padding
      {"Zm8", std::nullopt},                      // three characters without their padding
      {"Zg=", std::nullopt},                      // padding not complete
      {"Zm9v\xc3\xa9", std::nullopt},             // a character outside ASCII, anywhere
      {"Zg==\xff", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    if (want) {
      EXPECT_EQ(base64_decode_lenient(text), *want) << "text: " << text;
    } else {
      EXPECT_THROW(base64_decode_lenient(text), Base64Error) << "text: " << text;
    }
  }
}

TEST(Base64, RoundTripsWithLineBreaksAnywhere) {
  std::mt19937 gen(11);
  for (std::size_t n = 0; n < 200; ++n) {
    std::string bytes = vl_test::random_bytes(n, static_cast<unsigned>(n));
    std::string text = base64_encode(bytes);
    std::string wrapped;
    for (char c : text) {
      wrapped += c;
      if (gen() % 7 == 0) wrapped += "\r\n";
    }
    ASSERT_EQ(base64_decode_lenient(wrapped), bytes) << n;
  }
}

}  // namespace
}  // namespace vl_client
