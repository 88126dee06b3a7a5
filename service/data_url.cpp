#include "service/data_url.h"

#include "service/base64.h"
#include "service/error.h"
#include "service/mime.h"
#include "text/ascii.h"

#include <cerrno>
#include <fstream>
#include <system_error>
#include <vector>

namespace vl_client {
namespace {

// Read in pieces whose length is divisible by 3, so that their Base64 texts join seamlessly.
constexpr std::size_t kPiece = 3 * 1024 * 1024;

[[noreturn]] void fail(const char* what, const std::filesystem::path& path) {
  int e = errno;
  throw std::filesystem::filesystem_error(what, path, std::error_code(e ? e : EIO, std::generic_category()));
}

}  // namespace

std::size_t image_data_url_length(const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return 0;
  return 5 + media_type_for(path).size() + 8 + base64_encoded_size(size);
}

void append_image_data_url(std::string& out, const std::filesystem::path& path) {
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::filesystem::filesystem_error("cannot read the image file", path, ec);
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot open the image file", path);
  std::string type = media_type_for(path);
  out.reserve(out.size() + 5 + type.size() + 8 + base64_encoded_size(size));
  out += "data:";
  out += type;
  out += ";base64,";
  std::vector<char> piece(kPiece);
  for (;;) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    std::streamsize got = in.gcount();
    if (got > 0) base64_append(out, std::string_view(piece.data(), static_cast<std::size_t>(got)));
    if (in.eof()) break;
    if (!in) fail("cannot read the image file", path);
  }
}

std::string encode_image(const std::filesystem::path& path) {
  std::string out;
  append_image_data_url(out, path);
  return out;
}

std::filesystem::path decode_image(const std::string& data_url, const std::filesystem::path& out_path) {
  if (data_url.empty()) throw VLError("The server returned an empty result.");
  std::string_view payload = data_url;
  std::size_t comma = data_url.find(',');
  if (comma != std::string::npos) {
    // Only the start matters: look at the first characters after the leading blanks.
    const std::string_view start = vl_text::trim_leading(data_url, vl_text::ASCII_BLANKS).substr(0, 5);
    if (vl_text::ascii_lower(start) == "data:") payload = payload.substr(comma + 1);
  }
  errno = 0;
  std::ofstream out(out_path, std::ios::binary | std::ios::trunc);
  if (!out) fail("cannot create the image file", out_path);
  std::string bytes = base64_decode_lenient(payload);
  errno = 0;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) fail("cannot write the image file", out_path);
  return out_path;
}

}  // namespace vl_client
