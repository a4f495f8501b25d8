// Secret buffers: zero on entry, wiped on every exit with a clear the compiler cannot drop, and
// compared in constant time.
#ifndef VESKAR_SRC_COMMON_SECRET_H_
#define VESKAR_SRC_COMMON_SECRET_H_

#include <string.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

// SecureWipe sets `size` bytes at `data` to zero; the store is never optimised away. A small
// buffer of known size is cleared inline, by a few stores that the empty asm statement keeps (it
// tells the compiler that the zeroed bytes are read, as glibc's explicit_bzero does for its own
// memset). Anything else goes to glibc's explicit_bzero, whose vector stores beat the `rep stos`
// the compiler would inline for a large buffer.
inline void SecureWipe(void* data, size_t size) {
  if (__builtin_constant_p(size) && size <= 32) {
    std::memset(data, 0, size);
    __asm__ __volatile__("" : : "r"(data) : "memory");
  } else {
    explicit_bzero(data, size);
  }
}

// SecretsEqual tells whether the two byte ranges are equal, in time that depends only on their
// length.
[[nodiscard]] bool SecretsEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// SecretBuffer holds N secret bytes. It starts zeroed and is wiped when it leaves its scope.
template <size_t N>
class SecretBuffer {
 public:
  SecretBuffer() { SecureWipe(bytes_, N); }
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;
  ~SecretBuffer() { Wipe(); }

  void Wipe() { SecureWipe(bytes_, N); }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(bytes_); }
  uint8_t* data() { return bytes_; }
  const uint8_t* data() const { return bytes_; }
  static constexpr size_t size() { return N; }

 private:
  uint8_t bytes_[N];  // zeroed by the constructor
};

#endif  // VESKAR_SRC_COMMON_SECRET_H_
