#include "illustrator/bounds.h"

namespace illustrator_com {

Bounds Bounds::from_list(const vl_platform::automation::Value& value) {
  const vl_platform::automation::List& l = value.as_list();
  if (l.size() < 4)
    throw vl_platform::automation::ConversionError("Expected four numbers for a rectangle, got " + value.describe() + ".");
  return Bounds{l[0].to_double(), l[1].to_double(), l[2].to_double(), l[3].to_double()};
}

}  // namespace illustrator_com
