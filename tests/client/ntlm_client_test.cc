// The client's hashes, responses and keys against the worked example of MS-NLMP section 4.2
// (user "User", domain "Domain", password "Password", server challenge 0123456789abcdef, client
// challenge aa x 8, timestamp 0) and a few well-known hashes.
#include "ntlm_client.h"

#include <gtest/gtest.h>

#include <string>

namespace ntlm_client {
namespace {

// The eight bytes all differ, so a response built from a reversed or shifted challenge cannot
// match the published values.
const Challenge kServer = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
const Challenge kClient = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

// MS-NLMP 4.2.2.1.1 LMOWFv1(), 4.2.2.1.2 NTOWFv1(), 4.2.2.1.3 session base key,
// 4.2.2.2.1 NTLMv1 response, 4.2.2.2.2 LMv1 response.
constexpr char kLmOwfV1[] = "e52cac67419a9a224a3b108f3fa6cb6d";
constexpr char kNtOwfV1[] = "a4f49c406510bdcab6824ee7c30fd852";
constexpr char kV1SessionBaseKey[] = "d87262b0cde4b1cb7499becccdf10784";
constexpr char kNtlmV1Response[] = "67c43011f30298a2ad35ece64f16331c44bdbed927841f94";
constexpr char kLmV1Response[] = "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13";
// MS-NLMP 4.2.3.2.1 LM response, 4.2.3.2.2 NTLMv1 response, 4.2.3.1.3 key exchange key.
constexpr char kEssLmResponse[] = "aaaaaaaaaaaaaaaa00000000000000000000000000000000";
constexpr char kEssNtResponse[] = "7537f803ae367128ca458204bde7caf81e97ed2683267232";
constexpr char kEssKeyExchangeKey[] = "eb93429a8bd952f8b89c55b87f475edc";
// MS-NLMP 4.2.4.1.1 NTOWFv2(), 4.2.4.1.2 session base key, 4.2.4.2.1 LMv2 response,
// 4.2.4.2.2 NTLMv2 response (NTProofStr, then temp of 4.2.4.1.3).
constexpr char kNtOwfV2[] = "0c868a403bfd7a93a3001ef22ef02e3f";
constexpr char kV2SessionBaseKey[] = "8de40ccadbc14a82f15cb0ad0de95ca3";
constexpr char kLmV2Response[] = "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa";
constexpr char kNtProofStr[] = "68cd0ab851e51c96aabc927bebef6a1c";
constexpr char kTargetInfo[] =
    "02000c0044006f006d00610069006e00"  // MsvAvNbDomainName "Domain"
    "01000c00530065007200760065007200"  // MsvAvNbComputerName "Server"
    "00000000";                         // MsvAvEOL
constexpr char kTemp[] =
    "0101000000000000"  // RespType, HiRespType, reserved
    "0000000000000000"  // timestamp
    "aaaaaaaaaaaaaaaa"  // client challenge
    "00000000"
    "02000c0044006f006d00610069006e0001000c00530065007200760065007200"
    "00000000"
    "00000000";

// The array length of 33 is 32 hex digits plus the terminating zero, so a constant of the wrong
// length fails to compile. The digits must be valid hex, because the result of FromHex is
// dereferenced without a test.
template <size_t N>
Hash16 H16(const char (&hex)[N]) {
  static_assert(N == 33);
  const Bytes b = *FromHex(hex);
  Hash16 out = {};
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

// The responses and the key start from published constants, not from the hashes computed just
// above, so a wrong password hash fails on its own line and leaves the other checks meaningful.
TEST(ClientVectors, NtlmV1) {
  EXPECT_EQ(Hex(LmHash("Password")), kLmOwfV1);
  EXPECT_EQ(Hex(NtHash("Password")), kNtOwfV1);
  EXPECT_EQ(Hex(NtlmV1Response(H16(kNtOwfV1), kServer)), kNtlmV1Response);
  EXPECT_EQ(Hex(LmResponse(H16(kLmOwfV1), kServer)), kLmV1Response);
  // The NTLMv1 response is DesL under the NT hash: the 16 bytes are padded with zeros to 21 and
  // cut into three 7-byte DES keys, each encrypting the 8-byte challenge, which gives 24 bytes.
  EXPECT_EQ(Hex(DesL(H16(kNtOwfV1), kServer)), kNtlmV1Response);
  EXPECT_EQ(Hex(NtlmV1SessionBaseKey(H16(kNtOwfV1))), kV1SessionBaseKey);
}

TEST(ClientVectors, NtlmV1WithClientChallenge) {
  EXPECT_EQ(Hex(Ntlm2SessionResponse(H16(kNtOwfV1), kServer, kClient)), kEssNtResponse);
  EXPECT_EQ(Hex(Ntlm2SessionLmResponse(kClient)), kEssLmResponse);
  // The input key is the session base key, not the NT hash; HMAC-MD5 runs over the server
  // challenge followed by the client challenge.
  EXPECT_EQ(Hex(ExtendedKeyExchangeKey(H16(kV1SessionBaseKey), kServer,
                                       std::span<const uint8_t, 8>(kClient))),
            kEssKeyExchangeKey);
}

TEST(ClientVectors, NtlmV2) {
  const Hash16 v2 = NtowfV2(H16(kNtOwfV1), u"User", u"Domain");
  EXPECT_EQ(Hex(v2), kNtOwfV2);
  EXPECT_EQ(Hex(LmV2Response(H16(kNtOwfV2), kServer, kClient)), kLmV2Response);

  // Each pair is written as id, byte length and value, both numbers low byte first: "Domain" is
  // six units, hence 0c00 for 12 bytes. The closing 00000000 comes from TargetInfo itself, since
  // the list given here has no end pair.
  const Bytes target_info = TargetInfo(
      {{kMsvAvNbDomainName, Utf16Le(u"Domain")}, {kMsvAvNbComputerName, Utf16Le(u"Server")}});
  EXPECT_EQ(Hex(target_info), kTargetInfo);
  const Bytes blob = NtlmV2Blob(0, kClient, target_info);
  EXPECT_EQ(Hex(blob), kTemp);
  EXPECT_EQ(Hex(NtlmV2Proof(H16(kNtOwfV2), kServer, blob)), kNtProofStr);
  // The response is the proof followed by the very blob it was computed over, 16 + 68 = 84 bytes.
  EXPECT_EQ(Hex(NtlmV2Response(H16(kNtOwfV2), kServer, blob)), std::string(kNtProofStr) + kTemp);
  EXPECT_EQ(Hex(NtlmV2SessionBaseKey(H16(kNtOwfV2), H16(kNtProofStr))), kV2SessionBaseKey);
}

// The published example has a zero timestamp, which cannot show byte order, so eight different
// bytes are used here. Empty target info still has its four-byte end pair, the middle one of the
// three zero groups.
TEST(ClientVectors, BlobCarriesTheTimestampLittleEndian) {
  const Bytes blob = NtlmV2Blob(0x0102030405060708ull, kClient, TargetInfo({}));
  EXPECT_EQ(Hex(blob),
            "0101000000000000"
            "0807060504030201"
            "aaaaaaaaaaaaaaaa"
            "00000000"
            "00000000"
            "00000000");
}

// The three session-key layouts, assembled from the published keys of the same example.
TEST(ClientSessionKeys, LayoutsOfTheExample) {
  EXPECT_EQ(Hex(V2SessionKey(H16(kNtOwfV2), H16(kNtProofStr))),
            std::string(kV2SessionBaseKey) + std::string(32, '0'));
  // Sixteen bytes of session base key, the first eight bytes of the NT hash and eight zero bytes
  // make up the 32.
  EXPECT_EQ(Hex(PreExtSessionKey(H16(kNtOwfV1))),
            std::string(kV1SessionBaseKey) + "a4f49c406510bdca" + std::string(16, '0'));
  EXPECT_EQ(Hex(ExtSessionKey(H16(kNtOwfV1), kServer, std::span<const uint8_t, 8>(kClient))),
            std::string(kEssKeyExchangeKey) + kV1SessionBaseKey);
}

struct HashCase {
  const char* name;
  const char* password;
  const char* nt;  // nullptr: not checked
  const char* lm;
};
// Well-known hashes of the empty password and of "password"; the LM hash upper-cases a-z only
// and reads 14 bytes at most.
constexpr HashCase kHashCases[] = {
    {"empty", "", "31d6cfe0d16ae931b73c59d7e0c089c0", "aad3b435b51404eeaad3b435b51404ee"},
    {"lower", "password", "88323d4fbf6258dd0f1e22eb939a2da0", kLmOwfV1},
    {"upper", "PASSWORD", nullptr, kLmOwfV1},
};

TEST(ClientPasswordHashes, WellKnownValues) {
  for (const HashCase& c : kHashCases) {
    SCOPED_TRACE(c.name);
    // The NT hash depends on case, so the upper-case row cannot share the value of the lower-case
    // one and leaves it out.
    if (c.nt != nullptr) {
      EXPECT_EQ(Hex(NtHash(c.password)), c.nt);
    }
    if (c.lm != nullptr) {
      EXPECT_EQ(Hex(LmHash(c.password)), c.lm);
    }
  }
}

// Upper-cased, the first 14 bytes of the long password are PASSWORD123456, so xyz has no effect.
// The 13-byte password shows that the fourteenth byte still counts.
TEST(ClientPasswordHashes, LmHashReadsFourteenBytes) {
  EXPECT_EQ(LmHash("password123456xyz"), LmHash("PASSWORD123456"));
  EXPECT_NE(LmHash("PASSWORD12345"), LmHash("PASSWORD123456"));
}

TEST(ClientPasswordHashes, LmHashKeepsBytesOutsideAToZ) {
  // "\xc3\xa9" (e acute) stays as it is; only the ASCII letters change.
  EXPECT_EQ(LmHash("p\xc3\xa9"), LmHash("P\xc3\xa9"));
  EXPECT_NE(LmHash("p\xc3\xa9"), LmHash("P\xc3\x89"));
}

TEST(ClientPasswordHashes, NtHashHashesTheUtf16Form) {
  EXPECT_EQ(NtHash("Password"), NtHashUtf16(u"Password"));
  EXPECT_EQ(NtHash("\xe2\x82\xac"), NtHashUtf16(u"\u20ac"));
  EXPECT_NE(NtHash("password"), NtHash("Password"));
}

struct Utf8Case {
  const char* name;
  std::string_view utf8;
  std::u16string_view units;
};
// Each byte that cannot be decoded becomes one U+FFFD and decoding resumes at the next byte: the
// three-byte surrogate form gives three, and "(" after a lone \xc3 survives. U+1F600 less 0x10000
// is 0xF600, which splits into d83d and de00.
const Utf8Case kUtf8Cases[] = {
    {"ascii", "Ab", u"Ab"},
    {"two_byte", "\xc3\xa9", u"\u00e9"},
    {"three_byte", "\xe2\x82\xac", u"\u20ac"},
    {"four_byte", "\xf0\x9f\x98\x80", u"\xd83d\xde00"},
    {"bad_continuation", "\xc3(", u"\xfffd("},
    {"overlong", "\xc0\x80", u"\xfffd\xfffd"},
    {"surrogate", "\xed\xa0\x80", u"\xfffd\xfffd\xfffd"},
    {"cut_short", "a\xe2\x82", u"a\xfffd\xfffd"},
};

TEST(ClientText, Utf8ToUtf16) {
  for (const Utf8Case& c : kUtf8Cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.units);
  }
}

TEST(ClientText, Utf16LeIsLowByteFirst) {
  // The lone surrogate is written out like any other unit, neither replaced nor refused.
  EXPECT_EQ(Hex(Utf16Le(u"A\u20ac\xd83d")), "4100ac203dd8");
}

TEST(ClientText, HexRoundTrip) {
  EXPECT_EQ(FromHex("01 ab\nCD"), (Bytes{0x01, 0xab, 0xcd}));
  EXPECT_FALSE(FromHex("abc").has_value());
  EXPECT_FALSE(FromHex("zz").has_value());
}

TEST(ClientNtowfV2, UpperCasesTheUserOnly) {
  const Hash16 nt = H16(kNtOwfV1);
  // With this function in place of the default upper-caser, the user name is hashed as given, so
  // only an already upper-case name can reach the published hash.
  const auto identity = [](char16_t u) { return u; };
  // The example's hash is over "USER" || "Domain".
  EXPECT_EQ(Hex(NtowfV2(nt, u"USER", u"Domain", identity)), kNtOwfV2);
  EXPECT_NE(Hex(NtowfV2(nt, u"User", u"Domain", identity)), kNtOwfV2);
  EXPECT_EQ(Hex(NtowfV2(nt, u"uSeR", u"Domain")), kNtOwfV2);
  EXPECT_NE(Hex(NtowfV2(nt, u"User", u"DOMAIN")), kNtOwfV2);
}

TEST(ClientNtowfV2, PassesEveryUnitThroughTheUpperCaser) {
  const Hash16 nt = H16(kNtOwfV1);
  // Maps a lone surrogate to X, so the hashes agree only if the surrogate is really handed to the
  // upper-caser and not skipped.
  const auto to_x = [](char16_t u) { return u == u'\xd83d' ? u'X' : u; };
  EXPECT_EQ(NtowfV2(nt, u"\xd83d", u"", to_x), NtowfV2(nt, u"X", u""));
  EXPECT_EQ(TowupperUnit(u'\xd83d'), u'\xd83d');
  EXPECT_EQ(TowupperUnit(u'a'), u'A');
}

}  // namespace
}  // namespace ntlm_client
