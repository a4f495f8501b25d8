// Secret buffers: zero on entry, wiped whole on every exit with SecureWipe (common/wipe.h), and
// compared in constant time.
#ifndef VESKAR_SRC_COMMON_SECRET_H_
#define VESKAR_SRC_COMMON_SECRET_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "wipe.h"

// SecretsEqual tells whether the two byte ranges are equal, in time that depends only on their
// length.
[[nodiscard]] bool SecretsEqual(std::span<const uint8_t> a, std::span<const uint8_t> b);

// SecretBuffer holds N secret bytes. It starts zeroed and is wiped whole when it leaves its scope;
// its owner never tracks which part was written.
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
  uint8_t* begin() { return bytes_; }
  uint8_t* end() { return bytes_ + N; }
  const uint8_t* begin() const { return bytes_; }
  const uint8_t* end() const { return bytes_ + N; }

 private:
  uint8_t bytes_[N];  // zeroed by the constructor
};

// Secret holds a plain struct of secret buffers (a work area): zeroed whole when constructed,
// wiped whole when it leaves its scope, one clear each way however many buffers it has.
template <typename T>
class Secret {
  static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_default_constructible_v<T>,
                "a work area of plain buffers");

 public:
  Secret() { SecureWipe(&value_, sizeof value_); }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { Wipe(); }

  void Wipe() { SecureWipe(&value_, sizeof value_); }
  T& operator*() { return value_; }
  const T& operator*() const { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_;  // zeroed by the constructor
};

#endif  // VESKAR_SRC_COMMON_SECRET_H_
