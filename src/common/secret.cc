#include "common/secret.h"

#include <string.h>

void SecureWipe(void* data, size_t size) {
  // glibc's explicit_bzero is a store the optimiser must keep.
  explicit_bzero(data, size);
}

bool SecretsEqual(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (a.size() != b.size()) {
    return false;
  }
  // Accumulate every difference so that the time does not tell where the first one lies.
  volatile uint8_t diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<uint8_t>(diff | (a[i] ^ b[i]));
  }
  return diff == 0;
}
