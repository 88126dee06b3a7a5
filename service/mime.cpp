#include "service/mime.h"

#include "text/ascii.h"
#include "text/path_utf8.h"

#include <string_view>
#include <utility>

namespace vl_client {
namespace {

// The registered types of the image and document formats that a designer may hand over.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".png", "image/png"},         {".apng", "image/apng"},
    {".jpg", "image/jpeg"},        {".jpeg", "image/jpeg"},
    {".jpe", "image/jpeg"},        {".jfif", "image/jpeg"},
    {".gif", "image/gif"},         {".webp", "image/webp"},
    {".bmp", "image/bmp"},         {".tif", "image/tiff"},
    {".tiff", "image/tiff"},       {".svg", "image/svg+xml"},
    {".svgz", "image/svg+xml"},    {".ico", "image/vnd.microsoft.icon"},
    {".heic", "image/heic"},       {".heif", "image/heif"},
    {".avif", "image/avif"},       {".jxl", "image/jxl"},
    {".psd", "image/vnd.adobe.photoshop"},
    {".pdf", "application/pdf"},   {".ai", "application/postscript"},
    {".eps", "application/postscript"}, {".ps", "application/postscript"},
};

}  // namespace

std::string media_type_for(const std::filesystem::path& path) {
  std::string ext = vl_text::ascii_lower(vl_text::utf8_of(path.extension()));
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "image/png";
}

}  // namespace vl_client
