// The body of a generation submit.
#pragma once

#include "service/client.h"

#include <filesystem>
#include <string>

namespace vl_client {

// The JSON text of a generation request, keys in this order: requestId, imageBase64 (the data
// URL of the image file), prompt, operationType, options (an empty object when not set),
// provider, model, toolId. The image's Base64 is written straight into the body while the file
// is read piece by piece, so neither the file's bytes nor a separate copy of their text are
// held beside it. A text that is not UTF-8 throws Value::exception before the file is read; a
// file that cannot be read throws std::filesystem::filesystem_error.
std::string generation_request_body(const std::filesystem::path& image_path, const std::string& prompt,
                                    const std::string& operation_type, const RunOptions& options,
                                    const std::string& request_id);

}  // namespace vl_client
