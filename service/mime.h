// The media types of image data URLs, from the file name's extension alone.
#pragma once

#include <filesystem>
#include <string>

namespace vl_client {

// The media type registered for the extension of `path`'s file name, compared without regard
// to case; "image/png" for a name without an extension or with an unknown one. The file's
// content is never looked at.
std::string media_type_for(const std::filesystem::path& path);

}  // namespace vl_client
