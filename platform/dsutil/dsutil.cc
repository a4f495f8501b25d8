#include <cstring>

#include "dsutil_api.h"

extern "C" uint32_t DSunilen(const void* unicodeString) {
  const auto* p = static_cast<const uint8_t*>(unicodeString);
  uint32_t n = 0;
  // One 16-bit load per unit, at any alignment; a unit is zero exactly when both its bytes are.
  for (;; ++n) {
    uint16_t unit;
    std::memcpy(&unit, p + 2 * static_cast<size_t>(n), sizeof unit);
    if (unit == 0) {
      return n;
    }
  }
}
