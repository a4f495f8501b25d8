// Byte helpers of every test: hexadecimal in and out (mismatches print as hex) and UTF-16LE text.
// They are the independent peer's own encoders, so that the tests have one of each.
#ifndef VESKAR_TESTS_SUPPORT_BYTES_H_
#define VESKAR_TESTS_SUPPORT_BYTES_H_

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ntlm_client.h"

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// Hex renders bytes as lower-case hexadecimal.
inline std::string Hex(std::span<const uint8_t> bytes) {
  return ntlm_client::Hex(bytes);
}

// Unhex parses hexadecimal written in a test (blanks ignored); a malformed constant throws, which
// fails the test that wrote it.
inline Bytes Unhex(std::string_view hex) {
  std::optional<Bytes> bytes = ntlm_client::FromHex(hex);
  if (!bytes) {
    throw std::invalid_argument("not hexadecimal: " + std::string(hex));
  }
  return *std::move(bytes);
}

// Utf16Le returns the units low byte first, without a terminating zero unit.
inline Bytes Utf16Le(std::u16string_view units) {
  return ntlm_client::Utf16Le(units);
}

}  // namespace testing_support

#endif  // VESKAR_TESTS_SUPPORT_BYTES_H_
