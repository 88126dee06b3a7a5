#include "text/path_utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace vl_text;
namespace fs = std::filesystem;

TEST(PathUtf8, KeepsEveryCharacterBothWays) {
  const std::string texts[] = {
      "",
      "plain.png",
      "Résultats/capture 1.png",
      "\xE6\x97\xA5\xE6\x9C\xAC/\xE7\x94\xBB\xE5\x83\x8F.png",  // 日本/画像.png
      "emoji \xF0\x9F\x8E\xA8.svg",                               // a character past U+FFFF
  };
  for (const std::string& text : texts) {
    const fs::path path = path_from_utf8(text);
    EXPECT_EQ(utf8_of(path), text);
    EXPECT_EQ(path, fs::path(std::u8string(text.begin(), text.end()))) << text;
  }
}

TEST(PathUtf8, NamesTheSameFileAsTheCompilersOwnUtf8Literal) {
  const fs::path path = path_from_utf8("caf\xC3\xA9/na\xC3\xAFve.png");
  EXPECT_EQ(path.filename(), fs::path(u8"na\u00efve.png"));
  EXPECT_EQ(path.parent_path(), fs::path(u8"caf\u00e9"));
}

}  // namespace
