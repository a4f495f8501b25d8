// The real libveskar.so, loaded once per test program through the framework stand-in, and
// helpers to build request records.
#ifndef VESKAR_TESTS_SUPPORT_METHOD_LIBRARY_H_
#define VESKAR_TESTS_SUPPORT_METHOD_LIBRARY_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework.h"
#include "records.h"

namespace testing_support {

// Method returns the loaded library; a failed load fails the calling test.
inline const framework::MethodLibrary& Method() {
  static const std::unique_ptr<framework::MethodLibrary> library = [] {
    std::string error;
    auto lib = framework::MethodLibrary::Load(VESKAR_LIBRARY_PATH, &error);
    if (!lib) {
      ADD_FAILURE() << "cannot load " << VESKAR_LIBRARY_PATH << ": " << error;
    }
    return lib;
  }();
  if (!library) {
    std::abort();
  }
  return *library;
}

// Bytes of a record of type R held in a message buffer.
template <typename R>
R* RecordOf(std::vector<uint8_t>& bytes) {
  return reinterpret_cast<R*>(bytes.data());
}
template <typename R>
const R* RecordOf(const std::vector<uint8_t>& bytes) {
  return reinterpret_cast<const R*>(bytes.data());
}

// NewRecord returns a record of type R whose bytes follow a pattern (so that every byte the method
// must carry back is distinctive), with `request` 1, `domainAuthFlag` 0, 24-byte responses and
// short names whose zero unit is followed by more pattern bytes.
template <typename R>
std::vector<uint8_t> NewRecord() {
  std::vector<uint8_t> bytes(sizeof(R));
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(i * 7 + 3);
  }
  R* r = RecordOf<R>(bytes);
  StoreI32(r->request, LSM_REQUEST_AUTHENTICATE);
  StoreI32(r->domainAuthFlag, 0);
  StoreI32(r->ntResponseLength, 24);
  if constexpr (requires { r->lmResponseLength; }) {
    StoreI32(r->lmResponseLength, 24);
  }
  const uint8_t user[] = {'u', 0, 's', 0, 0, 0};
  const uint8_t domain[] = {'d', 0, 0, 0};
  std::memcpy(r->userName, user, sizeof user);
  std::memcpy(r->domainName, domain, sizeof domain);
  return bytes;
}

// SetName stores `units` as a zero-ended UTF-16LE name at the start of `field`, leaving the bytes
// after the zero unit as they were.
template <size_t N>
void SetName(uint8_t (&field)[N], const std::u16string& units) {
  ASSERT_LE(units.size() * 2 + 2, N);
  for (size_t i = 0; i < units.size(); ++i) {
    field[2 * i] = static_cast<uint8_t>(units[i]);
    field[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  field[2 * units.size()] = 0;
  field[2 * units.size() + 1] = 0;
}

}  // namespace testing_support

#endif  // VESKAR_TESTS_SUPPORT_METHOD_LIBRARY_H_
