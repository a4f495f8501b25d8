// Challenge responses, the NTLMv2 hash and proofs and the session keys against the NTLM
// protocol document's worked example (MS-NLMP 4.2) and against values derived independently
// with tests/ntlm/derive_vectors.py (openssl's DES, MD4, MD5 and HMAC-MD5).
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <string>
#include <vector>

#include "kry_testing.h"
#include "ntlm/ntlm.h"
#include "result_codes.h"
#include "test_bytes.h"

namespace {

using kry_testing::Op;
using ntlm_test::kClientChallenge;
using ntlm_test::kNtlmV2Temp;
using ntlm_test::kServerChallenge;
using testing_support::Hex;
using testing_support::Unhex;
using testing_support::Utf16Le;

// MS-NLMP 4.2.2.1: NTOWFv1 and LMOWFv1 of "Password"; 4.2.4.1.1: NTOWFv2 of User/Domain.
const auto kNtHash = Unhex("a4f49c406510bdcab6824ee7c30fd852");
// Goes through the same GetNTLM1Response as the NT hash; the two responses differ just in which
// hash keys them.
const auto kLmHash = Unhex("e52cac67419a9a224a3b108f3fa6cb6d");
const auto kV2Hash = Unhex("0c868a403bfd7a93a3001ef22ef02e3f");

// Views the first 16 bytes of v without copying or checking, so v must hold at least 16 bytes and
// outlive the span. A longer vector is cut silently, which Ntlm1ReadsOnlySixteenBytesOfTheHash
// relies on.
std::span<const uint8_t, 16> H16(const std::vector<uint8_t>& v) {
  return std::span<const uint8_t, 16>(v.data(), 16);
}
// The same kind of view for an 8-byte challenge: v needs at least 8 bytes and must outlive the
// call that uses the span.
std::span<const uint8_t, 8> C8(const std::vector<uint8_t>& v) {
  return std::span<const uint8_t, 8>(v.data(), 8);
}

// Holds each test to the "C" locale at its start and to no live contexts or key objects at its
// end, including the tests that make the service fail halfway.
class ResponseTest : public ::testing::Test {
 protected:
  // With a null second argument setlocale reports the current locale and changes nothing. The
  // expected NTLMv2 hashes assume upper-casing as "C" does it, so another locale stops the test
  // here.
  void SetUp() override { ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C"); }
  // Runs while reset_ is still alive, so the counts are read before its destructor gets a chance
  // to change them.
  void TearDown() override {
    EXPECT_EQ(kry_testing::LiveContexts(), 0);
    EXPECT_EQ(kry_testing::LiveKeyObjects(), 0);
  }
  kry_testing::ScopedReset reset_;
};

TEST_F(ResponseTest, Ntlm1AndLmResponsesMatchTheWorkedExample) {
  std::array<uint8_t, 24> response;
  ASSERT_EQ(GetNTLM1Response(C8(kServerChallenge), H16(kNtHash), response), 0);
  EXPECT_EQ(Hex(response), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");  // 4.2.2.2.1
  ASSERT_EQ(GetNTLM1Response(C8(kServerChallenge), H16(kLmHash), response), 0);
  EXPECT_EQ(Hex(response), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");  // 4.2.2.2.2
}

TEST_F(ResponseTest, Ntlm1ReadsOnlySixteenBytesOfTheHash) {
  std::vector<uint8_t> pw_hash = kNtHash;
  // The response is made from three 7-byte DES keys, 21 bytes in all, with zeros after the 16 hash
  // bytes. These five extra bytes lie exactly where those zeros belong, so reading 21 bytes from
  // the vector would change the third block, the last 8 bytes of the response.
  pw_hash.insert(pw_hash.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x99});
  std::array<uint8_t, 24> response;
  ASSERT_EQ(GetNTLM1Response(C8(kServerChallenge), H16(pw_hash), response), 0);
  EXPECT_EQ(Hex(response), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
}

TEST_F(ResponseTest, Ntlm2SessionResponseMatchesTheWorkedExample) {
  std::array<uint8_t, 24> response;
  ASSERT_EQ(GetNTLM2Response(H16(kNtHash), C8(kServerChallenge), C8(kClientChallenge), response),
            0);
  EXPECT_EQ(Hex(response), "7537f803ae367128ca458204bde7caf81e97ed2683267232");  // 4.2.3.2.2
  // The server challenge is hashed first.
  ASSERT_EQ(GetNTLM2Response(H16(kNtHash), C8(kClientChallenge), C8(kServerChallenge), response),
            0);
  EXPECT_NE(Hex(response), "7537f803ae367128ca458204bde7caf81e97ed2683267232");
}

TEST_F(ResponseTest, FailingBlockOfAResponseIsPassedUp) {
  // The third encryption fails, so the first two blocks succeed before the error comes back
  // unchanged.
  kry_testing::FailCall(Op::kEncrypt, -1906, 3);
  std::array<uint8_t, 24> response;
  // The fill shows how far the call got: 16 bytes of real response, then 8 bytes still 0xAB. A
  // caller must not use the buffer after a non-zero code, as it may be partly written.
  response.fill(0xAB);
  EXPECT_EQ(GetNTLM1Response(C8(kServerChallenge), H16(kNtHash), response), -1906);
  EXPECT_EQ(Hex(response), "67c43011f30298a2ad35ece64f16331cabababababababab");
  // Here the service succeeds but reports 16 bytes for a DES block, which has 8. The response code
  // has to notice this itself and answer with its own kErrDesLength.
  kry_testing::ReportEncryptLength(16, 1);
  EXPECT_EQ(GetNTLM2Response(H16(kNtHash), C8(kServerChallenge), C8(kClientChallenge), response),
            kErrDesLength);
}

TEST_F(ResponseTest, NtlmV2ProofsAndKeysMatchTheWorkedExample) {
  std::array<uint8_t, 16> v2;
  // The domain is passed first and the user second; both are plain byte strings, so swapping them
  // would compile and give a different hash.
  ASSERT_EQ(Getv2Hash(Utf16Le(u"Domain"), Utf16Le(u"User"), H16(kNtHash), v2), 0);
  EXPECT_EQ(Hex(v2), "0c868a403bfd7a93a3001ef22ef02e3f");  // 4.2.4.1.1

  std::array<uint8_t, 16> proof;
  ASSERT_EQ(GetHMACResponse(H16(kV2Hash), kServerChallenge, kNtlmV2Temp, proof), 0);
  EXPECT_EQ(Hex(proof), "68cd0ab851e51c96aabc927bebef6a1c");  // 4.2.4.2.2 NTProofStr

  // The LMv2 proof comes from the same function as the NTLMv2 one, with the 8-byte client
  // challenge in place of the client data as second part.
  std::array<uint8_t, 16> lmv2;
  ASSERT_EQ(GetHMACResponse(H16(kV2Hash), kServerChallenge, kClientChallenge, lmv2), 0);
  EXPECT_EQ(Hex(lmv2), "86c35097ac9cec102554764a57cccc19");  // 4.2.4.2.1, before the aa bytes

  std::array<uint8_t, 16> key;
  // Uses the proof computed above, not a constant, so the order of these steps matters. The
  // ASSERTs stop the test before a failed step can feed the next.
  ASSERT_EQ(GenerateSesKey(kV2Hash, proof, key), 0);
  EXPECT_EQ(Hex(key), "8de40ccadbc14a82f15cb0ad0de95ca3");  // 4.2.4.1.2
}

TEST_F(ResponseTest, HmacResponseWithAnEmptySecondPartIsThatOfTheFirst) {
  std::array<uint8_t, 16> out;
  ASSERT_EQ(GetHMACResponse(H16(kV2Hash), kServerChallenge, {}, out), 0);
  EXPECT_EQ(Hex(out), "3c60b5bc04557ed791de9a463c3a076f");  // derive_vectors.py
}

TEST_F(ResponseTest, Ntlm2KeyExchangeKeyMatchesTheWorkedExampleAndInitialisesTheService) {
  // MS-NLMP 4.2.3.1.2: HMAC-MD5 under the session base key (4.2.2.1.3) of both challenges.
  const auto session_base_key = Unhex("d87262b0cde4b1cb7499becccdf10784");
  kry_testing::StartLog();
  std::array<uint8_t, 16> out;
  GenerateV1SesKey(H16(session_base_key), C8(kServerChallenge), C8(kClientChallenge), out);
  EXPECT_EQ(Hex(out), "eb93429a8bd952f8b89c55b87f475edc");
  // The initialisation is the one service call logged, so the HMAC itself does not go through the
  // service's digest calls.
  EXPECT_EQ(kry_testing::TakeLog(), (std::vector<kry_testing::LoggedCall>{{Op::kInit, 0}}));
  // The identifier word holds its own address, and every call passes the same word.
  const void* id = kry_testing::LastInitModuleId();
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(*static_cast<const void* const*>(id), id);
  GenerateV1SesKey(H16(session_base_key), C8(kServerChallenge), C8(kClientChallenge), out);
  EXPECT_EQ(kry_testing::LastInitModuleId(), id);
}

// Names are kept as UTF-16 units and turned into little-endian bytes by the test just before the
// call.
struct V2Case {
  const char* name;
  std::u16string user;
  std::u16string domain;
  const char* v2_hash;
};
// Values from derive_vectors.py: the user name upper-cased as "C" does (ASCII letters only),
// the domain as it is.
const V2Case kV2Cases[] = {
    {"worked_example", u"User", u"Domain", "0c868a403bfd7a93a3001ef22ef02e3f"},
    {"lower_case_user", u"user", u"Domain", "0c868a403bfd7a93a3001ef22ef02e3f"},
    {"upper_case_domain", u"User", u"DOMAIN", "f38efea48ada6afaa95ae44669e5634b"},
    {"non_ascii_user_unchanged", u"us\u00e9r", u"Domain", "aaecbb55c254eb8a2d70a88a9542623c"},
    {"surrogate_pair_unchanged", u"u\U0001F600", u"Domain", "4f2aba8483b06c79cc55c657346dda8f"},
    {"no_user", u"", u"Domain", "fa606a04c2416fbd514c2c6cf978f192"},
    {"no_domain", u"User", u"", "4cf86da43b3cd4785ab26bcee1e1884b"},
    {"neither", u"", u"", "fa3610ae39ee4a98abf7fe129547eee9"},
    {"longest_user", std::u16string(254, u'a'), u"Domain", "5af151f03070493a7d5ac734797492dc"},
};

TEST_F(ResponseTest, V2HashFoldsTheUserNameOnly) {
  for (const V2Case& c : kV2Cases) {
    SCOPED_TRACE(c.name);
    std::array<uint8_t, 16> v2;
    // Filled anew for each case, so a call that returned 0 without writing could not pass on the
    // previous case's hash.
    v2.fill(0xAB);
    ASSERT_EQ(Getv2Hash(Utf16Le(c.domain), Utf16Le(c.user), H16(kNtHash), v2), 0);
    EXPECT_EQ(Hex(v2), c.v2_hash);
  }
}

TEST_F(ResponseTest, V2HashRefusesAUserNameTheScratchCannotHold) {
  std::array<uint8_t, 16> v2;
  v2.fill(0xAB);
  // One unit more than the longest_user case accepts: 254 units are 508 bytes, 255 are 510. The
  // name is refused, not cut, and the output keeps its fill.
  EXPECT_EQ(Getv2Hash(Utf16Le(u"Domain"), Utf16Le(std::u16string(255, u'a')), H16(kNtHash), v2),
            kErrBadLength);
  EXPECT_EQ(Hex(v2), "abababababababababababababababab");
}

}  // namespace
