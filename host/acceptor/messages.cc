#include "acceptor/messages.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "wipe.h"

namespace host::ntlmssp {
namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Fixed parts of a NEGOTIATE: up to its flags (older clients stop there), and with its fields.
constexpr size_t kNegotiateMinSize = 16;
constexpr size_t kNegotiateFieldsSize = 32;

// Record fields, in UTF-16 units (each name keeps room for its zero unit).
constexpr size_t kLoginNameMaxUnits = VESKAR_LOGIN_NAME_FIELD_SIZE / 2 - 1;
constexpr size_t kDomainNameMaxUnits = VESKAR_DOMAIN_NAME_FIELD_SIZE / 2 - 1;
constexpr size_t kUserNameMaxUnits = VESKAR_USER_NAME_FIELD_SIZE / 2 - 1;
constexpr size_t kResponseFieldSize = VESKAR_RESPONSE_FIELD_SIZE;

// The server's version in a CHALLENGE: 6.1 build 7601, NTLMSSP_REVISION_W2K3.
constexpr uint8_t kServerVersion[8] = {6, 1, 0xb1, 0x1d, 0, 0, 0, 0x0f};

uint16_t Load16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

uint32_t Load32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at]) | (static_cast<uint32_t>(b[at + 1]) << 8) |
         (static_cast<uint32_t>(b[at + 2]) << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

void Put16(Bytes* out, size_t at, uint16_t v) {
  (*out)[at] = static_cast<uint8_t>(v);
  (*out)[at + 1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Field reads one (Len, MaxLen, BufferOffset) triple at `at`; MaxLen is not used.
bool Field(std::span<const uint8_t> token, size_t at, Bytes* out) {
  const size_t length = Load16(token, at);
  const size_t offset = Load32(token, at + 4);
  if (length == 0) {
    out->clear();
    return true;
  }
  if (offset > token.size() || length > token.size() - offset) {
    return false;
  }
  out->assign(token.begin() + static_cast<ptrdiff_t>(offset),
              token.begin() + static_cast<ptrdiff_t>(offset + length));
  return true;
}

Bytes Utf16Le(std::u16string_view units) {
  Bytes out;
  out.reserve(units.size() * 2);
  for (char16_t u : units) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  }
  return out;
}

// Ascii narrows units that are ASCII (anything above 0x7f becomes '?').
Bytes Ascii(std::u16string_view units) {
  Bytes out;
  out.reserve(units.size());
  for (char16_t u : units) {
    out.push_back(u < 0x80 ? static_cast<uint8_t>(u) : static_cast<uint8_t>('?'));
  }
  return out;
}

// OemOnly tells a client that can take only OEM: it offers OEM and not Unicode, and announces no
// Version. A NEGOTIATE with a Version comes from a client new enough to handle Unicode;
// python3-ntlm-auth offers only OEM there (the NEGOTIATE's own fields are OEM) and sends UTF-16
// names when the CHALLENGE selects Unicode, but ASCII only (or nothing) when it selects OEM.
bool OemOnly(uint32_t client_flags) {
  return (client_flags & (kNegotiateUnicode | kNegotiateOem | kNegotiateVersion)) == kNegotiateOem;
}

std::optional<std::u16string> Units(const Bytes& bytes, bool unicode) {
  std::u16string out;
  if (unicode) {
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
      out.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return out;
  }
  for (uint8_t b : bytes) {
    if (b > 0x7f) {
      return std::nullopt;
    }
    out.push_back(static_cast<char16_t>(b));
  }
  return out;
}

template <size_t N>
void PutUnits(uint8_t (&field)[N], std::u16string_view units) {
  static_assert(N % 2 == 0);
  for (size_t i = 0; i < units.size() && 2 * i + 1 < N; ++i) {
    field[2 * i] = static_cast<uint8_t>(units[i]);
    field[2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  // The zero unit after the name is already there: the record starts zero-filled.
}

// FieldOffset reads the BufferOffset of a (Len, MaxLen, BufferOffset) triple, or nullopt when the
// field is empty.
std::optional<size_t> FieldOffset(std::span<const uint8_t> token, size_t at) {
  if (Load16(token, at) == 0) {
    return std::nullopt;
  }
  return Load32(token, at + 4);
}

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

const char* TokenErrorText(TokenError error) {
  switch (error) {
    case TokenError::kNone:
      return "ok";
    case TokenError::kEmpty:
      return "empty token";
    case TokenError::kTooLong:
      return "token too long";
    case TokenError::kTooShort:
      return "token too short";
    case TokenError::kSignature:
      return "no NTLMSSP signature";
    case TokenError::kType:
      return "unexpected message type";
    case TokenError::kFieldOutside:
      return "field outside the token";
    case TokenError::kOddUnicode:
      return "odd length of a UTF-16 name";
    case TokenError::kOverlap:
      return "field inside the fixed header";
    case TokenError::kMicMissing:
      return "MIC announced but no MIC field";
  }
  return "?";
}

const char* RecordErrorText(RecordError error) {
  switch (error) {
    case RecordError::kNone:
      return "ok";
    case RecordError::kOemNotAscii:
      return "OEM name not ASCII";
    case RecordError::kNoUser:
      return "anonymous (no user name)";
    case RecordError::kNoNtResponse:
      return "no NT response";
    case RecordError::kUserTooLong:
      return "user name too long";
    case RecordError::kDomainTooLong:
      return "domain name too long";
    case RecordError::kResponseTooLong:
      return "response too long";
  }
  return "?";
}

void WipeMessage(AuthenticateMessage& m) {
  SecureWipe(m.mic.data(), m.mic.size());
  m = {};
}

namespace {

// ParseNegotiate reads a NEGOTIATE after its signature and type.
TokenError ParseNegotiate(std::span<const uint8_t> token, NegotiateMessage* out) {
  if (token.size() < kNegotiateMinSize) {
    return TokenError::kTooShort;
  }
  out->flags = Load32(token, 12);
  if (token.size() >= kNegotiateFieldsSize) {
    // DomainNameFields and WorkstationFields are not used, but must lie inside the token.
    Bytes ignored;
    if (!Field(token, 16, &ignored) || !Field(token, 24, &ignored)) {
      return TokenError::kFieldOutside;
    }
  }
  return TokenError::kNone;
}

// LayoutOf tells an AUTHENTICATE's layout (one of the kAuthenticateHeader* sizes) from where its
// payload starts: the lowest offset of a non-empty field among the five every layout has (and the
// session key's, when that field lies below it). Nullopt when a payload starts inside the
// shortest header.
std::optional<size_t> LayoutOf(std::span<const uint8_t> token) {
  size_t lowest = token.size();
  for (size_t at = 12; at < kAuthenticateHeaderShort; at += 8) {
    if (const std::optional<size_t> offset = FieldOffset(token, at)) {
      lowest = std::min(lowest, *offset);
    }
  }
  if (lowest >= kAuthenticateHeaderKey && token.size() >= kAuthenticateHeaderKey) {
    if (const std::optional<size_t> offset = FieldOffset(token, 52)) {
      lowest = std::min(lowest, *offset);
    }
  }
  if (lowest < kAuthenticateHeaderShort) {
    return std::nullopt;
  }
  return lowest >= kAuthenticateHeaderMic       ? kAuthenticateHeaderMic
         : lowest >= kAuthenticateHeaderVersion ? kAuthenticateHeaderVersion
         : lowest >= kAuthenticateHeaderFlags   ? kAuthenticateHeaderFlags
         : lowest >= kAuthenticateHeaderKey     ? kAuthenticateHeaderKey
                                                : kAuthenticateHeaderShort;
}

// NamesAreUnicode tells the character set of an AUTHENTICATE's names from its flags (`flags`, the
// CHALLENGE's in a layout without them) and those of the CHALLENGE it answers.
bool NamesAreUnicode(uint32_t flags, uint32_t challenge_flags) {
  if ((challenge_flags & (kNegotiateUnicode | kNegotiateOem)) == kNegotiateOem) {
    // The CHALLENGE selected OEM, for a client that offered nothing else: its names are OEM
    // whatever its AUTHENTICATE's flags say (wget sends OEM names under the Unicode flag).
    return false;
  }
  if ((flags & (kNegotiateUnicode | kNegotiateOem)) != 0) {
    return (flags & kNegotiateUnicode) != 0;
  }
  return (challenge_flags & kNegotiateUnicode) != 0;
}

// ParseAuthenticate reads an AUTHENTICATE after its signature and type into `m`, which it wipes
// when a field fails.
TokenError ParseAuthenticate(std::span<const uint8_t> token, uint32_t challenge_flags,
                             AuthenticateMessage& m) {
  if (token.size() < kAuthenticateHeaderShort) {
    return TokenError::kTooShort;
  }
  const std::optional<size_t> layout = LayoutOf(token);
  if (!layout) {
    return TokenError::kOverlap;
  }
  m.header_size = *layout;
  if (token.size() < m.header_size) {
    return TokenError::kTooShort;
  }
  if (!Field(token, 12, &m.lm_response) || !Field(token, 20, &m.nt_response) ||
      !Field(token, 28, &m.domain) || !Field(token, 36, &m.user) ||
      !Field(token, 44, &m.workstation) ||
      (m.header_size >= kAuthenticateHeaderKey && !Field(token, 52, &m.encrypted_session_key))) {
    WipeMessage(m);
    return TokenError::kFieldOutside;
  }
  m.has_flags = m.header_size >= kAuthenticateHeaderFlags;
  m.flags = m.has_flags ? Load32(token, 60) : challenge_flags;
  m.unicode = NamesAreUnicode(m.flags, challenge_flags);
  if (m.unicode && (m.domain.size() % 2 || m.user.size() % 2 || m.workstation.size() % 2)) {
    WipeMessage(m);
    return TokenError::kOddUnicode;
  }
  m.mic_announced = (AvFlagsOf(m.nt_response) & kAvFlagMic) != 0;
  if (m.mic_announced) {
    if (m.header_size < kAuthenticateHeaderMic) {
      WipeMessage(m);
      return TokenError::kMicMissing;
    }
    std::memcpy(m.mic.data(), token.data() + kMicAt, kMicSize);
  }
  return TokenError::kNone;
}

}  // namespace

ParsedToken ParseToken(std::span<const uint8_t> token, uint32_t challenge_flags) {
  ParsedToken parsed;
  if (token.empty()) {
    parsed.error = TokenError::kEmpty;
  } else if (token.size() > kMaxTokenSize) {
    parsed.error = TokenError::kTooLong;
  } else if (token.size() < 12) {
    parsed.error = TokenError::kTooShort;
  } else if (std::memcmp(token.data(), kSignature, sizeof kSignature) != 0) {
    parsed.error = TokenError::kSignature;
  } else if (const uint32_t type = Load32(token, 8); type == kNegotiateType) {
    parsed.error = ParseNegotiate(token, &parsed.negotiate);
  } else if (type == kAuthenticateType) {
    parsed.error = ParseAuthenticate(token, challenge_flags, parsed.authenticate);
  } else {
    parsed.error = TokenError::kType;
  }
  if (parsed.error == TokenError::kNone) {
    parsed.type = Load32(token, 8);
  }
  return parsed;
}

uint32_t AvFlagsOf(std::span<const uint8_t> nt_response) {
  constexpr uint16_t kAvFlags = 6;  // MsvAvFlags
  uint32_t flags = 0;
  ForEachAvPair(nt_response, [&flags](uint16_t id, std::span<const uint8_t> value) {
    if (id == kAvFlags && value.size() == 4) {
      flags = Load32(value, 0);
      return false;
    }
    return true;
  });
  return flags;
}

uint32_t ChallengeFlags(const ChallengeOptions& o) {
  uint32_t flags = kRequestTarget | kNegotiateNtlm | kNegotiateAlwaysSign | kTargetTypeDomain;
  // The client's character set: OEM for a client that can take only OEM, else Unicode.
  flags |= OemOnly(o.client_flags) ? kNegotiateOem : kNegotiateUnicode;
  flags |= o.client_flags & kGrantedWhenAsked;
  if (o.mode != ChallengeMode::kNtlmV1) {
    flags |= kNegotiateExtendedSessionSecurity;
  }
  if (o.mode == ChallengeMode::kNtlmV2) {
    flags |= kNegotiateTargetInfo;
  }
  return flags;
}

Bytes BuildChallenge(const ChallengeOptions& o) {
  const uint32_t flags = ChallengeFlags(o);
  // TargetName in the selected character set (the target is printable ASCII); the AV pairs are
  // UTF-16 whatever the flags say.
  const Bytes target = (flags & kNegotiateUnicode) != 0 ? Utf16Le(o.target) : Ascii(o.target);
  Bytes info;
  if (flags & kNegotiateTargetInfo) {
    auto pair = [&info](uint16_t id, const Bytes& value) {
      const size_t at = info.size();
      info.resize(at + 4);
      Put16(&info, at, id);
      Put16(&info, at + 2, static_cast<uint16_t>(value.size()));
      info.insert(info.end(), value.begin(), value.end());
    };
    pair(2, Utf16Le(o.target));    // MsvAvNbDomainName
    pair(1, Utf16Le(o.computer));  // MsvAvNbComputerName
    Bytes stamp(8);
    for (int i = 0; i < 8; ++i) {
      stamp[static_cast<size_t>(i)] = static_cast<uint8_t>(o.timestamp >> (8 * i));
    }
    pair(7, stamp);    // MsvAvTimestamp
    pair(0, Bytes{});  // MsvAvEOL
  }
  constexpr size_t kHeaderSize = 56;
  Bytes out(kHeaderSize);
  std::memcpy(out.data(), kSignature, sizeof kSignature);
  Put32(&out[8], kChallengeType);
  Put16(&out, 12, static_cast<uint16_t>(target.size()));
  Put16(&out, 14, static_cast<uint16_t>(target.size()));
  Put32(&out[16], static_cast<uint32_t>(kHeaderSize));
  Put32(&out[20], flags);
  std::memcpy(&out[24], o.server_challenge.data(), o.server_challenge.size());
  // Reserved (8 bytes) at 32 stays zero.
  Put16(&out, 40, static_cast<uint16_t>(info.size()));
  Put16(&out, 42, static_cast<uint16_t>(info.size()));
  Put32(&out[44], static_cast<uint32_t>(kHeaderSize + target.size()));
  if (flags & kNegotiateVersion) {
    std::memcpy(&out[48], kServerVersion, sizeof kServerVersion);
  }
  out.insert(out.end(), target.begin(), target.end());
  out.insert(out.end(), info.begin(), info.end());
  return out;
}

Bytes BuildNegotiate(uint32_t flags, bool with_version) {
  Bytes out(kNegotiateFieldsSize + (with_version ? 8 : 0), 0);
  std::memcpy(out.data(), kSignature, sizeof kSignature);
  Put32(&out[8], kNegotiateType);
  Put32(&out[12], flags);
  return out;  // DomainNameFields and WorkstationFields empty, at offset 0
}

std::optional<ChallengeFields> ReadChallenge(std::span<const uint8_t> token) {
  constexpr size_t kFixedSize = 48;  // up to TargetInfoFields
  if (token.size() < kFixedSize || std::memcmp(token.data(), kSignature, sizeof kSignature) != 0 ||
      Load32(token, 8) != kChallengeType) {
    return std::nullopt;
  }
  ChallengeFields out;
  out.flags = Load32(token, 20);
  std::memcpy(out.server_challenge.data(), token.data() + 24, out.server_challenge.size());
  if (!Field(token, 40, &out.target_info)) {
    return std::nullopt;
  }
  return out;
}

std::optional<uint64_t> TimestampOf(std::span<const uint8_t> target_info) {
  constexpr uint16_t kMsvAvTimestamp = 7;
  std::optional<uint64_t> stamp;
  ForEachPair(target_info, [&stamp](uint16_t id, std::span<const uint8_t> value) {
    if (id == kMsvAvTimestamp && value.size() == 8) {
      stamp =
          static_cast<uint64_t>(Load32(value, 0)) | (static_cast<uint64_t>(Load32(value, 4)) << 32);
      return false;
    }
    return true;
  });
  return stamp;
}

Bytes BuildAuthenticate(const AuthenticateFields& f) {
  const Bytes domain = Utf16Le(f.domain);
  const Bytes user = Utf16Le(f.user);
  const Bytes workstation = Utf16Le(f.workstation);
  Bytes out(f.header_size, 0);
  std::memcpy(out.data(), kSignature, sizeof kSignature);
  Put32(&out[8], kAuthenticateType);
  auto field = [&out](size_t at, std::span<const uint8_t> payload) {
    Put16(&out, at, static_cast<uint16_t>(payload.size()));
    Put16(&out, at + 2, static_cast<uint16_t>(payload.size()));
    Put32(&out[at + 4], static_cast<uint32_t>(out.size()));
    out.insert(out.end(), payload.begin(), payload.end());
  };
  field(12, f.lm_response);
  field(20, f.nt_response);
  field(28, domain);
  field(36, user);
  field(44, workstation);
  if (f.header_size >= kAuthenticateHeaderKey) {
    field(52, {});  // no EncryptedRandomSessionKey
  }
  if (f.header_size >= kAuthenticateHeaderFlags) {
    Put32(&out[60], f.flags);
  }
  return out;
}

std::optional<Names> NamesOf(const AuthenticateMessage& m) {
  std::optional<std::u16string> domain = Units(m.domain, m.unicode);
  std::optional<std::u16string> user = Units(m.user, m.unicode);
  std::optional<std::u16string> workstation = Units(m.workstation, m.unicode);
  if (!domain || !user || !workstation) {
    return std::nullopt;
  }
  return Names{std::move(*domain), std::move(*user), std::move(*workstation)};
}

RecordError BuildRecord(const AuthenticateMessage& m, const Challenge& server_challenge,
                        int32_t level, Record* out) {
  out->fill(0);
  const std::optional<Names> names = NamesOf(m);
  if (!names) {
    return RecordError::kOemNotAscii;
  }
  if (names->user.empty()) {
    return RecordError::kNoUser;
  }
  if (m.nt_response.size() < 24) {
    return RecordError::kNoNtResponse;
  }
  if (names->user.size() > kUserNameMaxUnits || names->user.size() > kLoginNameMaxUnits) {
    return RecordError::kUserTooLong;
  }
  if (names->domain.size() > kDomainNameMaxUnits) {
    return RecordError::kDomainTooLong;
  }
  if (m.nt_response.size() > kResponseFieldSize || m.lm_response.size() > kResponseFieldSize) {
    return RecordError::kResponseTooLong;
  }
  AuthRequest_Ext record{};
  StoreI32(record.domainAuthFlag, 0);
  StoreI32(record.request, LSM_REQUEST_AUTHENTICATE);
  std::memcpy(record.serverChallenge, server_challenge.data(), sizeof record.serverChallenge);
  StoreI32(record.ntResponseLength, static_cast<int32_t>(m.nt_response.size()));
  StoreI32(record.lmResponseLength, static_cast<int32_t>(m.lm_response.size()));
  std::memcpy(record.ntResponse, m.nt_response.data(), m.nt_response.size());
  if (!m.lm_response.empty()) {
    std::memcpy(record.lmResponse, m.lm_response.data(), m.lm_response.size());
  }
  PutUnits(record.loginName, names->user);
  PutUnits(record.domainName, names->domain);
  PutUnits(record.userName, names->user);
  StoreI32(record.LMCompatibilityLevel, level);
  std::memcpy(out->data(), &record, sizeof record);
  SecureWipe(&record, sizeof record);
  return RecordError::kNone;
}

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<Bytes> DecodeBase64(std::string_view text, size_t max_size) {
  if (text.empty() || text.size() % 4 != 0 || text.size() / 4 * 3 > max_size + 2) {
    return std::nullopt;
  }
  size_t padding = 0;
  if (text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!IsBase64Char(text[i])) {
      return std::nullopt;
    }
  }
  Bytes out(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) {
    return std::nullopt;
  }
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(out.size() - padding);
  if (out.size() > max_size) {
    return std::nullopt;
  }
  return out;
}

std::string KindOf(const AuthenticateMessage& m) {
  const size_t nt = m.nt_response.size();
  const size_t lm = m.lm_response.size();
  auto all_zero = [](const Bytes& b, size_t from) {
    return std::all_of(b.begin() + static_cast<ptrdiff_t>(std::min(from, b.size())), b.end(),
                       [](uint8_t x) { return x == 0; });
  };
  if (nt > 24) {
    if (lm == 24 && !all_zero(m.lm_response, 0)) {
      return "NTLMv2+LMv2";
    }
    return "NTLMv2";
  }
  if (nt == 24) {
    if (lm == 24 && (m.flags & kNegotiateExtendedSessionSecurity) && all_zero(m.lm_response, 8)) {
      return "NTLM2";
    }
    if (lm == 24 && m.lm_response == m.nt_response) {
      return "NTLMv1";
    }
    return lm == 24 ? "NTLMv1+LM" : "NTLMv1";
  }
  return "none";
}

}  // namespace host::ntlmssp
