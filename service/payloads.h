// The payloads that the service client hands to the engine: the signed-in account, a finished
// generation job in its normalised shape, and a created font.
#pragma once

#include "service/values.h"

#include <string>
#include <vector>

namespace vl_client {

// The signed-in account as the service last described it. A new Account replaces the previous
// one whole; it is never updated in place.
struct Account {
  std::string email;
  std::string name;
  long long credits = 0;
  bool is_admin = false;
  Value raw = Value::object();  // the service's user object as received
};

// One usable layer of a finished job.
struct LayerEntry {
  std::string name;   // the layer's name, else "Layer " and its position in the service's list
  std::string image;  // a data URL or a URL
  Value boundingBox;   // as the service gave it; null when absent
};

// A finished generation job in one normalised shape.
struct JobPayload {
  std::string result;       // data URL, URL or text; "" when there is none
  std::vector<LayerEntry> layers;
  std::string result_type;
  std::string recovery_id;  // non-empty: acknowledge the run once it is delivered
  Value quote = Value::object();
};

// A downloaded font.
struct FontResult {
  std::string bytes;      // the font file as downloaded, unchanged
  std::string font_name;  // never empty: "custom-font" when the service gave no name
  long long charged = 0;  // credits charged, as the service stated them; 0 when it did not say
};

}  // namespace vl_client
