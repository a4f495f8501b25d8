// The worked example's inputs that the crypto tests share.
#ifndef VESKAR_TESTS_NTLM_TEST_BYTES_H_
#define VESKAR_TESTS_NTLM_TEST_BYTES_H_

#include <cstdint>
#include <vector>

#include "support/bytes.h"

namespace ntlm_test {

// The inputs of the NTLM protocol document's worked example (MS-NLMP 4.2.1).
inline const std::vector<uint8_t> kServerChallenge = testing_support::Unhex("0123456789abcdef");
inline const std::vector<uint8_t> kClientChallenge = testing_support::Unhex("aaaaaaaaaaaaaaaa");
// The NTLMv2 client data after the proof (MS-NLMP 4.2.4.1.3, "temp").
inline const std::vector<uint8_t> kNtlmV2Temp = testing_support::Unhex(
    "01010000000000000000000000000000aaaaaaaaaaaaaaaa00000000"
    "02000c0044006f006d00610069006e0001000c005300650072007600650072000000000000000000");

}  // namespace ntlm_test

#endif  // VESKAR_TESTS_NTLM_TEST_BYTES_H_
