#include "wipe.h"

#include <cstring>

void SecureWipe(void* data, size_t size) {
  if (size != 0) {
    std::memset(data, 0, size);
  }
  // The empty asm takes the address and clobbers memory: the compiler must assume that the zeroed
  // bytes are read, so it keeps the memset.
  __asm__ __volatile__("" : : "r"(data) : "memory");
}
