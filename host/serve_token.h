// The NTLMSSP messages of an HTTP NTLM handshake (MS-NLMP 2.2.1): parsing what clients send
// (NEGOTIATE_MESSAGE, AUTHENTICATE_MESSAGE), building the server's CHALLENGE_MESSAGE, the base64
// of the Authorization header, and the extended request record built from an AUTHENTICATE.
//
// Every function here is pure: bytes in, a parsed message or an error out, no I/O and no state,
// so that a fuzzer can drive the parser and the record builder directly.
#ifndef VESKAR_HOST_SERVE_TOKEN_H_
#define VESKAR_HOST_SERVE_TOKEN_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host::ntlmssp {

using Bytes = std::vector<uint8_t>;
using Challenge = std::array<uint8_t, 8>;

// NegotiateFlags (MS-NLMP 2.2.2.5).
inline constexpr uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr uint32_t kNegotiateOem = 0x00000002;
inline constexpr uint32_t kRequestTarget = 0x00000004;
inline constexpr uint32_t kNegotiateNtlm = 0x00000200;
inline constexpr uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr uint32_t kTargetTypeDomain = 0x00010000;
inline constexpr uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr uint32_t kNegotiateVersion = 0x02000000;
inline constexpr uint32_t kNegotiate128 = 0x20000000;
inline constexpr uint32_t kNegotiate56 = 0x80000000;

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
};

// TokenErrorText names an error for the log.
const char* TokenErrorText(TokenError error);

struct NegotiateMessage {
  uint32_t flags = 0;
};

struct AuthenticateMessage {
  uint32_t flags = 0;
  bool unicode = false;  // names are UTF-16LE; otherwise OEM bytes
  Bytes lm_response;
  Bytes nt_response;
  Bytes domain;  // the name fields' bytes as sent
  Bytes user;
  Bytes workstation;
};

struct ParsedToken {
  TokenError error = TokenError::kNone;
  uint32_t type = 0;  // kNegotiateType or kAuthenticateType when error is kNone
  NegotiateMessage negotiate;
  AuthenticateMessage authenticate;
};

// ParseToken parses one decoded token from a client. `fallback_unicode` decides the names'
// encoding of an AUTHENTICATE whose flags say neither Unicode nor OEM.
ParsedToken ParseToken(std::span<const uint8_t> token, bool fallback_unicode = true);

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

// ChallengeFlags returns the NegotiateFlags a CHALLENGE carries for `options`.
uint32_t ChallengeFlags(const ChallengeOptions& options);

// BuildChallenge encodes a CHALLENGE_MESSAGE (MS-NLMP 2.2.1.2) with a Version field.
Bytes BuildChallenge(const ChallengeOptions& options);

// NamesOf decodes the three names of an AUTHENTICATE into UTF-16 units. OEM names must be ASCII;
// anything else returns nullopt (the OEM code page is unknown here).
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

inline constexpr size_t kExtRecordSize = 3040;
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

// Utf16ToUtf8 renders units for logs and lookups; unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view units);

}  // namespace host::ntlmssp

#endif  // VESKAR_HOST_SERVE_TOKEN_H_
