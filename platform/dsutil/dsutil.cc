#include "dsutil_api.h"

extern "C" uint32_t DSunilen(const void* unicodeString) {
  const auto* p = static_cast<const uint8_t*>(unicodeString);
  uint32_t n = 0;
  while (p[2 * n] != 0 || p[2 * n + 1] != 0) {
    ++n;
  }
  return n;
}
