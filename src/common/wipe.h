// The one wipe of the tree: the method, the crypto-service stand-in and the framework stand-in
// clear secrets with it.
#ifndef VESKAR_SRC_COMMON_WIPE_H_
#define VESKAR_SRC_COMMON_WIPE_H_

#include <cstddef>
#include <cstring>

// SecureWipe sets `size` bytes at `data` to zero, and the stores are never optimised away: a plain
// memset (the compiler's or libc's fastest), then an empty asm statement that takes the address
// and clobbers memory, so the compiler must assume the zeroed bytes are read (the way BoringSSL's
// OPENSSL_cleanse does it). A null `data` is allowed only with a zero `size`.
inline void SecureWipe(void* data, size_t size) {
  if (size != 0) {
    std::memset(data, 0, size);
  }
  __asm__ __volatile__("" : : "r"(data) : "memory");
}

#endif  // VESKAR_SRC_COMMON_WIPE_H_
