// What the host holds that must not outlive its use (directory passwords, tokens, records, keys,
// responses): every block it has ever used is wiped before it goes back to the heap, and every
// fixed-size secret when it goes out of scope.
#ifndef VESKAR_HOST_SECRET_H_
#define VESKAR_HOST_SECRET_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "wipe.h"

namespace host {

// WipingAllocator wipes each block before releasing it, so a container that grows, shrinks or
// is destroyed leaves no copy of its contents on the heap.
template <typename T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() = default;
  template <typename U>
  explicit WipingAllocator(const WipingAllocator<U>& /*other*/) noexcept {}
  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    SecureWipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

// Bytes holds every token, record, key and response the host keeps in a vector: its blocks are
// wiped by the allocator, so no copy needs a wipe by hand.
using Bytes = std::vector<uint8_t, WipingAllocator<uint8_t>>;

// SecretArray is a std::array that wipes itself when destroyed or moved from (and so does every
// copy of it).
template <size_t N>
class SecretArray {
 public:
  SecretArray() = default;
  SecretArray(const SecretArray&) = default;
  SecretArray& operator=(const SecretArray&) = default;
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~SecretArray() { clear(); }

  void fill(uint8_t value) { bytes_.fill(value); }
  void clear() noexcept { SecureWipe(bytes_.data(), bytes_.size()); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  const uint8_t& operator[](size_t i) const { return bytes_[i]; }
  auto begin() { return bytes_.begin(); }
  auto end() { return bytes_.end(); }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }
  std::array<uint8_t, N>& array() { return bytes_; }
  const std::array<uint8_t, N>& array() const { return bytes_; }

 private:
  std::array<uint8_t, N> bytes_{};
};

// Secret holds text in a vector (no small-string buffer inside the object, unlike std::string),
// so every byte of it lives in blocks the allocator wipes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string_view text) : bytes_(text.begin(), text.end()) {}
  Secret& operator=(std::string_view text) {
    Secret fresh(text);
    bytes_.swap(fresh.bytes_);
    return *this;
  }

  std::string_view view() const { return {bytes_.data(), bytes_.size()}; }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }
  void push_back(char c) { bytes_.push_back(c); }
  void clear() { bytes_.clear(); }

  friend bool operator==(const Secret& a, std::string_view b) { return a.view() == b; }

 private:
  std::vector<char, WipingAllocator<char>> bytes_;
};

}  // namespace host

#endif  // VESKAR_HOST_SECRET_H_
