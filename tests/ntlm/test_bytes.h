// Byte helpers of the NTLM tests: hex in and out (mismatches print as hex), UTF-16LE text.
#ifndef VESKAR_TESTS_NTLM_TEST_BYTES_H_
#define VESKAR_TESTS_NTLM_TEST_BYTES_H_

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ntlm_test {

inline std::vector<uint8_t> FromHex(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

inline std::string ToHex(std::span<const uint8_t> bytes) {
  std::string out;
  char buf[3];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof(buf), "%02x", b);
    out += buf;
  }
  return out;
}

// Utf16 returns the UTF-16LE bytes of `text`, without a zero unit.
inline std::vector<uint8_t> Utf16(std::u16string_view text) {
  std::vector<uint8_t> out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xFF));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// The inputs of the NTLM protocol document's worked example (MS-NLMP 4.2.1).
inline const std::vector<uint8_t> kServerChallenge = FromHex("0123456789abcdef");
inline const std::vector<uint8_t> kClientChallenge = FromHex("aaaaaaaaaaaaaaaa");
// The NTLMv2 client data after the proof (MS-NLMP 4.2.4.1.3, "temp").
inline const std::vector<uint8_t> kNtlmV2Temp = FromHex(
    "01010000000000000000000000000000aaaaaaaaaaaaaaaa00000000"
    "02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000");

}  // namespace ntlm_test

#endif  // VESKAR_TESTS_NTLM_TEST_BYTES_H_
