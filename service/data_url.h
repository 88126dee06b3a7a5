// Image data URLs: "data:", the media type, ";base64," and the file's bytes in Base64. The
// form in which images travel to and from the web service.
//
// These functions use no client, no session and no lock, and may run on any thread at once.
#pragma once

#include <filesystem>
#include <string>

namespace vl_client {

// The data URL of the image file at `path`, its media type taken from the file name. A file
// that cannot be opened or read fails with std::filesystem::filesystem_error.
std::string encode_image(const std::filesystem::path& path);

// Appends the data URL of the image file to `out`, reading the file piece by piece so that the
// file's bytes are never held whole beside their text; the request body of a run is built this
// way. Fails as encode_image does; `out` may then hold part of the text.
void append_image_data_url(std::string& out, const std::filesystem::path& path);

// The length of the data URL of the image file as it is now; 0 when its size cannot be read.
// Callers that append the data URL into a larger text reserve with it, so that the text is
// never copied while it grows.
std::size_t image_data_url_length(const std::filesystem::path& path);

// Writes the bytes of a data URL to `out_path` and answers `out_path` unchanged.
// - An empty `data_url` fails with VLError "The server returned an empty result." and touches
//   no file.
// - When the text contains a "," and, without blanks at its ends and in lower case, begins with
//   "data:", the payload is everything after the first ","; otherwise the whole text. The media
//   type and the ";base64" marker are not examined, and a plain URL is not fetched.
// - `out_path` is opened (created or emptied) before the payload is decoded, so a payload that
//   does not decode (Base64Error) leaves an empty file there. A file that cannot be created or
//   written fails with std::filesystem::filesystem_error.
std::filesystem::path decode_image(const std::string& data_url, const std::filesystem::path& out_path);

}  // namespace vl_client
