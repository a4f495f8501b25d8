// The NTLMSSP messages of a handshake (MS-NLMP 2.2.1): parsing what clients send
// (NEGOTIATE_MESSAGE, AUTHENTICATE_MESSAGE in its full and its older short layout), building the
// server's CHALLENGE_MESSAGE, the base64 of HTTP's Authorization header, and the extended request
// record (include/records.h) built from an AUTHENTICATE; and the client's side of the same
// messages (building NEGOTIATE and AUTHENTICATE, reading a CHALLENGE) for what plays a client
// against an acceptor: the helper's Basic check and the benchmarks.
//
// Every function here is pure: bytes in, a parsed message or an error out, no I/O and no state,
// so that a fuzzer can drive the parser and the record builder directly.
#ifndef VESKAR_HOST_NTLMSSP_MESSAGES_H_
#define VESKAR_HOST_NTLMSSP_MESSAGES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/secret.h"
#include "base/text.h"
#include "records.h"

namespace host::ntlmssp {

using Challenge = std::array<uint8_t, 8>;

// NegotiateFlags (MS-NLMP 2.2.2.5).
inline constexpr uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr uint32_t kNegotiateOem = 0x00000002;
inline constexpr uint32_t kRequestTarget = 0x00000004;
inline constexpr uint32_t kNegotiateSign = 0x00000010;
inline constexpr uint32_t kNegotiateSeal = 0x00000020;
inline constexpr uint32_t kNegotiateDatagram = 0x00000040;
inline constexpr uint32_t kNegotiateLmKey = 0x00000080;
inline constexpr uint32_t kNegotiateNtlm = 0x00000200;
inline constexpr uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr uint32_t kTargetTypeDomain = 0x00010000;
inline constexpr uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr uint32_t kNegotiateVersion = 0x02000000;
inline constexpr uint32_t kNegotiate128 = 0x20000000;
inline constexpr uint32_t kNegotiateKeyExchange = 0x40000000;
inline constexpr uint32_t kNegotiate56 = 0x80000000;

// The flags a CHALLENGE grants whenever the client asks for them: signing and sealing (the
// session keys follow from the exported session key), key exchange and the key strengths.
inline constexpr uint32_t kGrantedWhenAsked = kNegotiateSign | kNegotiateSeal |
                                              kNegotiateAlwaysSign | kNegotiateKeyExchange |
                                              kNegotiate128 | kNegotiate56 | kNegotiateVersion;

inline constexpr uint32_t kNegotiateType = 1;
inline constexpr uint32_t kChallengeType = 2;
inline constexpr uint32_t kAuthenticateType = 3;

// The largest token accepted, decoded; an AUTHENTICATE that fills every record field stays far
// below it.
inline constexpr size_t kMaxTokenSize = 6144;

enum class TokenError {
  kNone,
  kEmpty,
  kTooLong,       // more than kMaxTokenSize bytes
  kTooShort,      // shorter than the fixed part of its message type
  kSignature,     // does not start with "NTLMSSP\0"
  kType,          // a message type a client does not send (CHALLENGE or unknown)
  kFieldOutside,  // a field's offset and length point outside the token
  kOddUnicode,    // a UTF-16 name field of odd length
  kOverlap,       // a field's payload starts inside the fixed header
  kMicMissing,    // MsvAvFlags announces a MIC, but the layout has no MIC field
};

// TokenErrorText names an error for the log.
const char* TokenErrorText(TokenError error);

struct NegotiateMessage {
  uint32_t flags = 0;
};

// The layouts of an AUTHENTICATE's fixed header, told apart by where its payload starts (the
// lowest offset of a non-empty field): the oldest ends after WorkstationFields (52), the next
// after EncryptedRandomSessionKeyFields (60); the full one carries NegotiateFlags (64), then
// Version (72) and the MIC (88).
inline constexpr size_t kAuthenticateHeaderShort = 52;
inline constexpr size_t kAuthenticateHeaderKey = 60;
inline constexpr size_t kAuthenticateHeaderFlags = 64;
inline constexpr size_t kAuthenticateHeaderVersion = 72;
inline constexpr size_t kAuthenticateHeaderMic = 88;
inline constexpr size_t kMicAt = 72;
inline constexpr size_t kMicSize = 16;

// MsvAvFlags bit 0x2: the AUTHENTICATE carries a MIC.
inline constexpr uint32_t kAvFlagMic = 0x00000002;

struct AuthenticateMessage {
  uint32_t flags = 0;          // NegotiateFlags, or the CHALLENGE's when the layout has none
  bool has_flags = false;      // the layout carries NegotiateFlags
  size_t header_size = 0;      // one of the kAuthenticateHeader* layouts
  bool unicode = false;        // names are UTF-16LE; otherwise OEM bytes
  bool mic_announced = false;  // MsvAvFlags in the NTLMv2 response has kAvFlagMic
  Bytes lm_response;
  Bytes nt_response;
  Bytes domain;  // the name fields' bytes as sent
  Bytes user;
  Bytes workstation;
  Bytes encrypted_session_key;          // EncryptedRandomSessionKey, empty when absent
  std::array<uint8_t, kMicSize> mic{};  // when mic_announced
};

// WipeMessage overwrites the MIC of `message` and empties it (the blocks of its responses and
// session key are wiped as they are freed).
void WipeMessage(AuthenticateMessage& message);

struct ParsedToken {
  TokenError error = TokenError::kNone;
  uint32_t type = 0;  // kNegotiateType or kAuthenticateType when error is kNone
  NegotiateMessage negotiate;
  AuthenticateMessage authenticate;
};

// ParseToken parses one decoded token from a client. `challenge_flags` (the flags of the
// CHALLENGE it answers) stand in for the NegotiateFlags of a short AUTHENTICATE and decide the
// names' encoding when they selected OEM, or when the AUTHENTICATE's flags say neither Unicode
// nor OEM.
ParsedToken ParseToken(std::span<const uint8_t> token,
                       uint32_t challenge_flags = kNegotiateUnicode);

// How a walk over a list of AV pairs ended.
enum class AvPairsEnd {
  kEol,        // at MsvAvEOL
  kStopped,    // the visitor asked to stop
  kMalformed,  // not an NTLMv2 response, a pair past the end, or no MsvAvEOL
};

// ForEachPair calls `visit(id, value)` for each AV pair of `pairs` (a CHALLENGE's target
// information, or the list inside an NTLMv2 response) before MsvAvEOL, while `visit` returns
// true. No pair is visited past a pair that runs past the end.
template <typename Visit>
AvPairsEnd ForEachPair(std::span<const uint8_t> pairs, Visit visit) {
  size_t at = 0;
  while (at + 4 <= pairs.size()) {
    const auto id = static_cast<uint16_t>(pairs[at] | (pairs[at + 1] << 8));
    const size_t length = static_cast<size_t>(pairs[at + 2] | (pairs[at + 3] << 8));
    at += 4;
    if (length > pairs.size() - at) {
      return AvPairsEnd::kMalformed;
    }
    if (id == 0) {  // MsvAvEOL
      return AvPairsEnd::kEol;
    }
    if (!visit(id, pairs.subspan(at, length))) {
      return AvPairsEnd::kStopped;
    }
    at += length;
  }
  return AvPairsEnd::kMalformed;
}

// ForEachAvPair walks the AV pairs of an NTLMv2 response as ForEachPair does: those after its
// 16-byte NTProofStr and the blob's 28-byte header (RespType, HiRespType, Reserved1, Reserved2,
// TimeStamp, ChallengeFromClient, Reserved3).
template <typename Visit>
AvPairsEnd ForEachAvPair(std::span<const uint8_t> nt_response, Visit visit) {
  constexpr size_t kPairsAt = 16 + 28;
  if (nt_response.size() <= 24 || nt_response.size() < kPairsAt) {
    return AvPairsEnd::kMalformed;
  }
  return ForEachPair(nt_response.subspan(kPairsAt), visit);
}

// AvFlagsOf reads MsvAvFlags from the AV pairs of an NTLMv2 response; 0 when the response is not
// NTLMv2 or has no such pair.
uint32_t AvFlagsOf(std::span<const uint8_t> nt_response);

// What the CHALLENGE offers, and so which response a client answers with.
enum class ChallengeMode {
  kNtlmV2,  // extended session security and target information (with MsvAvTimestamp)
  kNtlm2,   // extended session security, no target information
  kNtlmV1,  // neither
};

struct ChallengeOptions {
  ChallengeMode mode = ChallengeMode::kNtlmV2;
  uint32_t client_flags = 0;  // the NEGOTIATE's flags
  Challenge server_challenge{};
  std::u16string target = u"DOMAIN";    // TargetName and MsvAvNbDomainName
  std::u16string computer = u"VESKAR";  // MsvAvNbComputerName
  uint64_t timestamp = 0;               // MsvAvTimestamp (FILETIME)
};

// ChallengeFlags returns the NegotiateFlags a CHALLENGE carries for `options`: NTLM, Unicode (OEM
// when the client offers OEM, not Unicode, and no Version), the target's type, ALWAYS_SIGN, the
// client's asks out of kGrantedWhenAsked, and extended session security and target information as
// the mode says.
uint32_t ChallengeFlags(const ChallengeOptions& options);

// BuildChallenge encodes a CHALLENGE_MESSAGE (MS-NLMP 2.2.1.2) with a Version field (the
// server's version when VERSION is granted, zero otherwise).
Bytes BuildChallenge(const ChallengeOptions& options);

// The client's side. BuildNegotiate encodes a NEGOTIATE_MESSAGE (MS-NLMP 2.2.1.1) with `flags`
// and empty domain and workstation fields, followed by a zero Version when `with_version` (some
// acceptors take no shorter message).
Bytes BuildNegotiate(uint32_t flags, bool with_version);

// What a client reads from a CHALLENGE_MESSAGE.
struct ChallengeFields {
  uint32_t flags = 0;
  Challenge server_challenge{};
  Bytes target_info;  // empty when the CHALLENGE carries none
};

// ReadChallenge reads a CHALLENGE_MESSAGE; nullopt when `token` is not one or its target
// information lies outside it.
std::optional<ChallengeFields> ReadChallenge(std::span<const uint8_t> token);

// TimestampOf reads MsvAvTimestamp (FILETIME) from a CHALLENGE's target information, which an
// NTLMv2 client puts in its blob; nullopt when there is none.
std::optional<uint64_t> TimestampOf(std::span<const uint8_t> target_info);

// What a client puts in an AUTHENTICATE_MESSAGE (MS-NLMP 2.2.1.3). The names go out as UTF-16LE;
// each payload is shorter than 64 KiB (a field's length is 16 bits).
struct AuthenticateFields {
  uint32_t flags = 0;  // NegotiateFlags, in the layouts that carry them
  // One of the kAuthenticateHeader* layouts; a Version and a MIC in it are zero (the client
  // announces no MIC).
  size_t header_size = kAuthenticateHeaderFlags;
  std::span<const uint8_t> lm_response;
  std::span<const uint8_t> nt_response;
  std::u16string_view domain;
  std::u16string_view user;
  std::u16string_view workstation;
};

// BuildAuthenticate encodes `fields`: the header, then the payloads in the order of their fields
// (LM, NT, domain, user, workstation) and no EncryptedRandomSessionKey. The token holds the
// responses; it lives in a wiping buffer.
Bytes BuildAuthenticate(const AuthenticateFields& fields);

// NamesOf decodes the three names of an AUTHENTICATE into UTF-16 units. OEM names must be ASCII;
// anything else returns nullopt: the OEM code page is the client machine's, which the messages
// never name, so a byte above 0x7f has no one meaning.
struct Names {
  std::u16string domain;
  std::u16string user;
  std::u16string workstation;
};
std::optional<Names> NamesOf(const AuthenticateMessage& message);

// Why an AUTHENTICATE cannot become a request record.
enum class RecordError {
  kNone,
  kOemNotAscii,      // an OEM name with a byte above 0x7f
  kNoUser,           // empty user name (anonymous)
  kNoNtResponse,     // NT response shorter than 24 bytes
  kUserTooLong,      // more than 135 units (userName) or 255 (loginName)
  kDomainTooLong,    // more than 63 units
  kResponseTooLong,  // a response of more than 1024 bytes
};
const char* RecordErrorText(RecordError error);

inline constexpr size_t kExtRecordSize = sizeof(AuthRequest_Ext);
using Record = std::array<uint8_t, kExtRecordSize>;

// BuildRecord fills `out` with the AuthRequest_Ext of `message`: the user name in both loginName
// and userName, the domain name, both responses with their lengths, `server_challenge`, `level`
// as LMCompatibilityLevel, request 1, domainAuthFlag 0; every other byte zero.
RecordError BuildRecord(const AuthenticateMessage& message, const Challenge& server_challenge,
                        int32_t level, Record* out);

// Base64 through OpenSSL. DecodeBase64 takes only the canonical alphabet with padding (no blanks)
// and returns nullopt for anything else or for more than `max_size` decoded bytes.
std::string EncodeBase64(std::span<const uint8_t> bytes);
std::optional<Bytes> DecodeBase64(std::string_view text, size_t max_size = kMaxTokenSize);

// The text conversions of the names (base/text.h).
using host::Utf16ToUtf8;
using host::Utf8ToUtf16;

// KindOf names the response kind of an AUTHENTICATE from the lengths and the LM response's shape:
// "NTLMv2", "NTLMv2+LMv2", "NTLM2", "NTLMv1", "NTLMv1+LM", "none".
std::string KindOf(const AuthenticateMessage& message);

}  // namespace host::ntlmssp

#endif  // VESKAR_HOST_NTLMSSP_MESSAGES_H_
