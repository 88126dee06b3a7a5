// Ids that the service hands out go into request paths as one path segment each.
#pragma once

#include <string>

namespace vl_client {

// `id` as a single path segment: letters, digits, "-", "_", "~" and "." stay as they are,
// every other byte is percent-encoded, and so are the dots of a segment made only of dots, so
// that no id can climb out of its place in the path. Ids of the usual form are unchanged.
std::string path_segment(const std::string& id);

}  // namespace vl_client
