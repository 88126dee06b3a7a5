#include "service/data_url.h"

#include "service/base64.h"
#include "service/error.h"
#include "service/mime.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

namespace vl_client {
namespace {

using vl_test::read_file;
using vl_test::TempFolder;
using vl_test::write_file;

TEST(MediaType, ComesFromTheExtensionAloneIgnoringCase) {
  const std::pair<std::string, std::string> cases[] = {
      {"capture.png", "image/png"},   {"CAPTURE.PNG", "image/png"},   {"photo.jpg", "image/jpeg"},
      {"photo.JPEG", "image/jpeg"},   {"art.svg", "image/svg+xml"},   {"a.webp", "image/webp"},
      {"noextension", "image/png"},   {"odd.xyz123", "image/png"},    {".png.txt", "image/png"},
      {"dir.jpg/file", "image/png"},  {"scan.TIFF", "image/tiff"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(media_type_for(name), type) << name;
}

TEST(EncodeImage, WritesTheDataUrlOfTheFile) {
  TempFolder dir;
  std::string bytes = vl_test::random_bytes(10 * 1024 * 1024 + 1, 3);  // several read pieces
  write_file(dir / "Capture.PNG", bytes);
  write_file(dir / "logo", "abc");
  write_file(dir / "empty.png", "");
  EXPECT_EQ(encode_image(dir / "Capture.PNG"), "data:image/png;base64," + base64_encode(bytes));
  EXPECT_EQ(encode_image(dir / "logo"), "data:image/png;base64,YWJj");
  EXPECT_EQ(encode_image(dir / "empty.png"), "data:image/png;base64,");
}

TEST(EncodeImage, AMissingFileFailsWithItsFileSystemFailure) {
  TempFolder dir;
  EXPECT_THROW(encode_image(dir / "missing.png"), std::filesystem::filesystem_error);
  EXPECT_THROW(encode_image(dir.path()), std::filesystem::filesystem_error);  // a folder
}

TEST(DecodeImage, AnEmptyResultTouchesNoFile) {
  TempFolder dir;
  try {
    decode_image("", dir / "out.png");
    FAIL() << "no error";
  } catch (const VLError& e) {
    EXPECT_STREQ(e.what(), "The server returned an empty result.");
    EXPECT_EQ(e.status(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "out.png"));
}

TEST(DecodeImage, ChoosesThePayloadAfterTheFirstCommaOfADataUrl) {
  TempFolder dir;
  const std::pair<std::string, std::string> cases[] = {
      {"data:image/png;base64,Zm9vYmFy", "foobar"},
      {"DATA:IMAGE/PNG;BASE64,Zm9vYmFy", "foobar"},
      {"  \tdata:image/png;base64,Zm9vYmFy", "foobar"},
      {"data:whatever,Zm9v,YmFy", "foobar"},      // after the first ",": the second is skipped
      {"Zm9vYmFy", "foobar"},                      // no ",": the whole text
      {"Zm9v,YmFy", "foobar"},                     // a "," without "data:": decoded whole
      {"data:image/png;base64,Zm9v\r\nYmFy", "foobar"},
  };
  for (const auto& [text, bytes] : cases) {
    auto out = dir / "out.bin";
    EXPECT_EQ(decode_image(text, out), out) << text;
    EXPECT_EQ(read_file(out), bytes) << text;
  }
}

TEST(DecodeImage, AnswersTheGivenPathUnchanged) {
  TempFolder dir;
  std::filesystem::path relative_looking = dir.path() / "sub" / ".." / "x.png";
  std::filesystem::create_directories(dir / "sub");
  EXPECT_EQ(decode_image("data:,Zg==", relative_looking), relative_looking);
}

TEST(DecodeImage, AnUndecodablePayloadLeavesAnEmptyFile) {
  TempFolder dir;
  auto out = dir / "result.png";
  write_file(out, "old content");
  EXPECT_THROW(decode_image("data:image/png;base64,Zg", out), Base64Error);
  ASSERT_TRUE(std::filesystem::exists(out));
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
  EXPECT_THROW(decode_image("data:image/png;base64,Zm9v\xc3\xa9", out), Base64Error);
}

TEST(DecodeImage, AFileThatCannotBeCreatedFailsWithItsFileSystemFailure) {
  TempFolder dir;
  EXPECT_THROW(decode_image("Zm9v", dir / "no" / "such" / "folder.png"), std::filesystem::filesystem_error);
}

TEST(DataUrl, RoundTripsAnImage) {
  TempFolder dir;
  std::string bytes = vl_test::random_bytes(123457, 5);
  write_file(dir / "in.jpg", bytes);
  std::string url = encode_image(dir / "in.jpg");
  EXPECT_EQ(url.rfind("data:image/jpeg;base64,", 0), 0u);
  decode_image(url, dir / "out.jpg");
  EXPECT_EQ(read_file(dir / "out.jpg"), bytes);
}

}  // namespace
}  // namespace vl_client
