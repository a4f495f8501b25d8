// An NTLM client: computes, from a password, a user and a domain name and the challenges, the
// responses and session keys that a real client (MS-NLMP section 3.3) produces, and builds the
// request records that the client-side counterpart sends to the method.
//
// Written from MS-NLMP and RFC 1320/1321/2104 alone, over OpenSSL, so that whatever uses it checks
// the method rather than mirroring it. Every function is pure and thread-safe.
#ifndef VESKAR_TESTING_PEER_NTLM_CLIENT_H_
#define VESKAR_TESTING_PEER_NTLM_CLIENT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ntlm_client {

using Bytes = std::vector<uint8_t>;
using Hash16 = std::array<uint8_t, 16>;
using Challenge = std::array<uint8_t, 8>;
using Response24 = std::array<uint8_t, 24>;
using SessionKey = std::array<uint8_t, 32>;

// ---------------------------------------------------------------------------------------------
// Text.

// Utf8ToUtf16 decodes UTF-8 (1- to 4-byte forms; characters above U+FFFF become surrogate pairs).
// Each byte that does not start a valid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(std::string_view utf8);

// Utf16Le returns the units low byte first, without a terminating zero unit.
Bytes Utf16Le(std::u16string_view units);

// UpperCaseUnit maps one UTF-16 unit to its upper case.
using UpperCaseUnit = std::function<char16_t(char16_t)>;

// TowupperUnit is the default: towupper() of the unit in the process's current locale, cut to
// 16 bits. Surrogate units pass unchanged.
char16_t TowupperUnit(char16_t unit);

// ---------------------------------------------------------------------------------------------
// Password hashes (MS-NLMP 3.3.1).

// NtHash is NTOWFv1: MD4 of the password's UTF-16LE form.
Hash16 NtHash(std::string_view password_utf8);
Hash16 NtHashUtf16(std::u16string_view password);

// LmHash is LMOWFv1: the password's UTF-8 bytes with a-z upper-cased (no other byte changes), cut
// to 14 bytes and zero-padded, as two DES keys over "KGS!@#$%".
Hash16 LmHash(std::string_view password_utf8);

// ---------------------------------------------------------------------------------------------
// Challenge responses.

// DesL is MS-NLMP's DESL(): `hash` padded with five zero bytes to 21, read as three 7-byte DES
// keys, each encrypting `value`.
Response24 DesL(const Hash16& hash, const Challenge& value);

// NtlmV1Response is DESL(NT hash, server challenge); LmResponse is DESL(LM hash, server challenge).
// Both are DesL and take any 16-byte hash; the names say which a caller means.
Response24 NtlmV1Response(const Hash16& nt_hash, const Challenge& server_challenge);
Response24 LmResponse(const Hash16& lm_hash, const Challenge& server_challenge);

// Ntlm2SessionResponse is the NTLMv1 response with extended session security:
// DESL(hash, MD5(server challenge || client challenge)[0..7]).
Response24 Ntlm2SessionResponse(const Hash16& hash, const Challenge& server_challenge,
                                const Challenge& client_challenge);

// Ntlm2SessionLmResponse is the LM response a client sends beside it: the client challenge
// followed by 16 zero bytes.
Response24 Ntlm2SessionLmResponse(const Challenge& client_challenge);

// NtowfV2 is HMAC-MD5 keyed with `hash` over UTF-16LE(upper(user)) || UTF-16LE(domain). `upper`
// maps each unit of the user name; the domain is taken as given.
Hash16 NtowfV2(const Hash16& hash, std::u16string_view user, std::u16string_view domain,
               const UpperCaseUnit& upper = TowupperUnit);

// One AV pair of an NTLMv2 blob's target information (MS-NLMP 2.2.2.1).
struct AvPair {
  uint16_t id;
  Bytes value;
};
inline constexpr uint16_t kMsvAvEOL = 0;
inline constexpr uint16_t kMsvAvNbComputerName = 1;
inline constexpr uint16_t kMsvAvNbDomainName = 2;

// TargetInfo encodes the pairs (id, length, value, each integer 16-bit little-endian) followed by
// the MsvAvEOL pair.
Bytes TargetInfo(const std::vector<AvPair>& pairs);

// NtlmV2Blob is MS-NLMP's NTLMv2_CLIENT_CHALLENGE as ComputeResponse builds it: 0x01 0x01, six
// zero bytes, the 64-bit little-endian timestamp, the client challenge, four zero bytes, the
// target information, four zero bytes.
Bytes NtlmV2Blob(uint64_t timestamp, const Challenge& client_challenge, const Bytes& target_info);

// NtlmV2Proof is NTProofStr: HMAC-MD5 keyed with `v2_hash` over server challenge || blob.
// NtlmV2Response is the proof followed by the blob.
Hash16 NtlmV2Proof(const Hash16& v2_hash, const Challenge& server_challenge, const Bytes& blob);
Bytes NtlmV2Response(const Hash16& v2_hash, const Challenge& server_challenge, const Bytes& blob);

// LmV2Response is HMAC-MD5 keyed with `v2_hash` over server challenge || client challenge,
// followed by the client challenge.
Response24 LmV2Response(const Hash16& v2_hash, const Challenge& server_challenge,
                        const Challenge& client_challenge);

// ---------------------------------------------------------------------------------------------
// Session base keys (MS-NLMP 3.3.1, 3.3.2, 3.4.5.1).

// NtlmV1SessionBaseKey is MD4 of the 16-byte hash.
Hash16 NtlmV1SessionBaseKey(const Hash16& hash);

// NtlmV2SessionBaseKey is HMAC-MD5 keyed with `v2_hash` over the 16-byte proof.
Hash16 NtlmV2SessionBaseKey(const Hash16& v2_hash, const Hash16& proof);

// ExtendedKeyExchangeKey is KXKEY with extended session security: HMAC-MD5 keyed with
// `session_base_key` over server challenge || the first 8 bytes of the LM response.
Hash16 ExtendedKeyExchangeKey(const Hash16& session_base_key, const Challenge& server_challenge,
                              std::span<const uint8_t, 8> lm_response_start);

// ---------------------------------------------------------------------------------------------
// The 32-byte session keys of a reply.

// V2SessionKey: NtlmV2SessionBaseKey(v2_hash, proof) followed by 16 zero bytes (either form,
// after an NTLMv2 or LMv2 match).
SessionKey V2SessionKey(const Hash16& v2_hash, const Hash16& proof);

// PreExtSessionKey: MD4(candidate), candidate bytes 0-7, 8 zero bytes.
SessionKey PreExtSessionKey(const Hash16& candidate);

// ExtSessionKey: ExtendedKeyExchangeKey(MD4(candidate), server challenge, LM response bytes 0-7)
// followed by MD4(candidate).
SessionKey ExtSessionKey(const Hash16& candidate, const Challenge& server_challenge,
                         std::span<const uint8_t, 8> lm_response_start);

// ---------------------------------------------------------------------------------------------
// Request records.

enum class Form { kPreExt, kExt };

// Byte offsets of one record form; `lm_response_length` and `lm_response` are absent from the
// pre-extended form.
struct Layout {
  size_t size;
  size_t domain_auth_flag;
  size_t request;
  size_t status;
  size_t reserved1;
  size_t error_code;
  size_t detail_code;
  size_t reserved2;
  size_t server_challenge;
  size_t nt_response_length;
  std::optional<size_t> lm_response_length;
  size_t nt_response;
  std::optional<size_t> lm_response;
  size_t login_name;
  size_t domain_name;
  size_t user_name;
  size_t session_key;
  size_t lm_compatibility_level;
};

inline constexpr size_t kResponseFieldSize = 1024;
inline constexpr size_t kLoginNameFieldSize = 512;
inline constexpr size_t kDomainNameFieldSize = 128;
inline constexpr size_t kUserNameFieldSize = 272;
inline constexpr int32_t kRequestAuthenticate = 1;
inline constexpr int32_t kStatusFailed = 1;
inline constexpr int32_t kStatusAuthenticated = 6;

const Layout& LayoutOf(Form form);

// Little-endian signed 32-bit access to record bytes.
int32_t LoadLe32(const uint8_t* p);
void StoreLe32(uint8_t* p, int32_t value);

// What the client puts in `ntResponse` (and, in the extended form, `lmResponse`).
enum class Kind {
  kLm,            // LM response (DESL of the LM hash)
  kNtlmV1,        // NTLMv1 response (DESL of the NT hash)
  kNtlm2Session,  // NTLM2 session response
  kNtlmV2,        // NTLMv2 response: proof || blob
  kLmV2,          // LMv2 response: proof || client challenge
  kPreNtLmHash,   // the LM hash itself, length 16
  kRaw,           // Login::nt_response / lm_response as given
};

// Which password hash keys the response.
enum class KeySource { kNtHash, kLmHash };

// KindName returns a short name ("LM", "NTLMv1", "NTLM2", "NTLMv2", "LMv2", "preNT-LM", "raw").
const char* KindName(Kind kind);

// One login as a client performs it.
struct Login {
  Form form = Form::kPreExt;
  Kind kind = Kind::kNtlmV1;
  std::u16string user = u"User";
  std::u16string domain = u"Domain";
  std::optional<std::u16string> login_name;  // the user name when unset
  std::string password = "Password";         // UTF-8
  Challenge server_challenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  Challenge client_challenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};
  int32_t lm_compatibility_level = 0;
  // The hash that keys the response; unset: the LM hash for kLm and kPreNtLmHash, the NT hash
  // for the others.
  std::optional<KeySource> key;
  // Written into the length fields instead of the true lengths; the response bytes stay.
  std::optional<int32_t> nt_response_length;
  std::optional<int32_t> lm_response_length;
  // NTLMv2 blob inputs; target information defaults to TargetInfo({NbDomainName: domain,
  // NbComputerName: "Server"}).
  uint64_t timestamp = 0;
  std::optional<Bytes> target_info;
  // kRaw: the response bytes (at most 1024 each); their sizes are the lengths written.
  Bytes nt_response;
  Bytes lm_response;
  // Header fields as the client sends them.
  int32_t domain_auth_flag = 0;
  int32_t request = kRequestAuthenticate;
  int32_t status = 0;
  int32_t error_code = 0;
  int32_t detail_code = 0;
  SessionKey session_key = {};
  // Uppercasing of the user name for NTOWFv2.
  UpperCaseUnit upper = TowupperUnit;
};

// KeyOf returns the hash that keys `login`'s response.
Hash16 KeyOf(const Login& login);

// Responses returns the bytes `login` puts in ntResponse and (extended form) lmResponse:
//   kLm, kNtlmV1:  the 24-byte DESL response; lmResponse the LM response (DESL of the LM hash)
//   kNtlm2Session: the NTLM2 session response; lmResponse client challenge || 16 zero bytes
//   kNtlmV2:       proof || blob; lmResponse the LMv2 response under the same NTLMv2 hash
//   kLmV2:         the LMv2 response, in both
//   kPreNtLmHash:  the LM hash (16 bytes), in both
//   kRaw:          the given bytes
struct ResponsePair {
  Bytes nt;
  Bytes lm;
};
ResponsePair Responses(const Login& login);

// BuildRecord returns the 2012- or 3040-byte request record of `login`. Every byte not named by a
// field of `login` is zero. A name is written as UTF-16LE with its zero unit; a name too long for
// its field fills the field and has no zero unit. Responses longer than 1024 bytes are cut.
Bytes BuildRecord(const Login& login);

// ExpectedSessionKey returns the session key a reply carries when `login` is accepted in the pass
// of its key: V2SessionKey for kNtlmV2 and kLmV2, else PreExtSessionKey or ExtSessionKey of the key
// (with the lmResponse bytes BuildRecord writes).
SessionKey ExpectedSessionKey(const Login& login);

// The result fields of a reply.
struct Reply {
  int32_t status;
  int32_t error_code;
  int32_t detail_code;
  SessionKey session_key;
};

// ReadReply decodes a reply of `form`; `record` must hold LayoutOf(form).size bytes.
Reply ReadReply(Form form, std::span<const uint8_t> record);

// Hex renders bytes as lower-case hexadecimal.
std::string Hex(std::span<const uint8_t> bytes);

// FromHex parses hexadecimal (blanks ignored); it returns nullopt on an odd count or a bad digit.
std::optional<Bytes> FromHex(std::string_view text);

}  // namespace ntlm_client

#endif  // VESKAR_TESTING_PEER_NTLM_CLIENT_H_
