/*
 * Parses the NTLMSSP tokens of clients, builds the server's challenge and lays out the fixed-size
 * request record, with the base64 and UTF-8 conversions around them. An incoming header value goes
 * through DecodeBase64 and ParseToken; a NEGOTIATE then supplies the client flags for
 * BuildChallenge, and an AUTHENTICATE goes to BuildRecord along with the challenge that was sent
 * earlier. The byte helpers do no bounds checks of their own, so the size checks in ParseToken and
 * the length checks in BuildRecord have to come before them.
 */
#include "serve_token.h"

#include <openssl/evp.h>

#include <cstring>

namespace host::ntlmssp {
namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Fixed parts: NEGOTIATE up to its flags (older clients stop there), AUTHENTICATE up to and
// including its NegotiateFlags.
constexpr size_t kNegotiateMinSize = 16;
// 12 bytes of signature and type, 4 of flags and two 8-byte field triples make 32. An AUTHENTICATE
// has six triples between its type and its flags: 12 + 48 + 4 = 64.
constexpr size_t kNegotiateFieldsSize = 32;
constexpr size_t kAuthenticateMinSize = 64;

// Record layout (AuthRequest_Ext).
constexpr size_t kDomainAuthFlagAt = 0;
// The offsets are bytes and follow from the field sizes: 44 + 1024 = 1068, + 1024 = 2092, + 2 *
// 256 = 2604, + 2 * 64 = 2732. The level's 4 bytes at 3036 end the record at 3040, which is
// kExtRecordSize.
constexpr size_t kRequestAt = 4;
constexpr size_t kServerChallengeAt = 28;
constexpr size_t kNtResponseLengthAt = 36;
constexpr size_t kLmResponseLengthAt = 40;
constexpr size_t kNtResponseAt = 44;
constexpr size_t kLmResponseAt = 1068;
constexpr size_t kLoginNameAt = 2092;
constexpr size_t kDomainNameAt = 2604;
constexpr size_t kUserNameAt = 2732;
constexpr size_t kLevelAt = 3036;
constexpr size_t kResponseFieldSize = 1024;
// The name limits count UTF-16 units and leave room for a zero unit: 63 units take 126 of the
// domain's 128 bytes.
constexpr size_t kLoginNameMaxUnits = 255;
constexpr size_t kDomainNameMaxUnits = 63;
constexpr size_t kUserNameMaxUnits = 135;

uint16_t Load16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | (b[at + 1] << 8));
}

// Each byte is widened before its shift; as a plain int, a byte of 0x80 or more shifted by 24
// would not fit.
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
  // An empty field is accepted whatever its offset says, since nothing is read from it.
  if (length == 0) {
    out->clear();
    return true;
  }
  // Comparing with the space left avoids a sum that could wrap. In a 110-byte token, offset 100
  // with length 20 fails because 20 > 10.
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

// A trailing odd byte would be dropped here without notice; ParseToken has already refused such
// names. Surrogates are passed on unchecked.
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

// The caller has checked that the name fits: nothing here stops a long one from running into the
// next field.
void PutUnits(Record* out, size_t at, std::u16string_view units) {
  for (size_t i = 0; i < units.size(); ++i) {
    (*out)[at + 2 * i] = static_cast<uint8_t>(units[i]);
    (*out)[at + 2 * i + 1] = static_cast<uint8_t>(units[i] >> 8);
  }
  // The zero unit after the name is already there: the record starts zero-filled.
}

// '=' is left out on purpose, so that DecodeBase64 accepts it only as the padding it has counted
// at the end.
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

ParsedToken ParseToken(std::span<const uint8_t> token, bool fallback_unicode) {
  ParsedToken parsed;
  // Returns a copy of `parsed` with the error set. The type is assigned only just before a
  // successful return, so it stays 0 on failure.
  auto fail = [&parsed](TokenError e) {
    parsed.error = e;
    return parsed;
  };
  if (token.empty()) {
    return fail(TokenError::kEmpty);
  }
  if (token.size() > kMaxTokenSize) {
    return fail(TokenError::kTooLong);
  }
  // 12 bytes cover the 8-byte signature and the 4-byte type, which are read before the message's
  // own minimum size is known.
  if (token.size() < 12) {
    return fail(TokenError::kTooShort);
  }
  if (std::memcmp(token.data(), kSignature, sizeof kSignature) != 0) {
    return fail(TokenError::kSignature);
  }
  const uint32_t type = Load32(token, 8);
  if (type == kNegotiateType) {
    if (token.size() < kNegotiateMinSize) {
      return fail(TokenError::kTooShort);
    }
    parsed.negotiate.flags = Load32(token, 12);
    // A NEGOTIATE of 16 to 31 bytes is accepted on its flags alone, without looking at the fields.
    if (token.size() >= kNegotiateFieldsSize) {
      // DomainNameFields and WorkstationFields are not used, but must lie inside the token.
      Bytes ignored;
      if (!Field(token, 16, &ignored) || !Field(token, 24, &ignored)) {
        return fail(TokenError::kFieldOutside);
      }
    }
    parsed.type = type;
    return parsed;
  }
  if (type != kAuthenticateType) {
    return fail(TokenError::kType);
  }
  if (token.size() < kAuthenticateMinSize) {
    return fail(TokenError::kTooShort);
  }
  AuthenticateMessage& m = parsed.authenticate;
  Bytes session_key;
  if (!Field(token, 12, &m.lm_response) || !Field(token, 20, &m.nt_response) ||
      !Field(token, 28, &m.domain) || !Field(token, 36, &m.user) ||
      !Field(token, 44, &m.workstation) || !Field(token, 52, &session_key)) {
    // Fields copied before the failing one are dropped, so a failed parse hands out no partial
    // message.
    parsed.authenticate = {};
    return fail(TokenError::kFieldOutside);
  }
  m.flags = Load32(token, 60);
  // Unicode wins when a client sets both flags.
  if (m.flags & kNegotiateUnicode) {
    m.unicode = true;
  } else if (m.flags & kNegotiateOem) {
    m.unicode = false;
  } else {
    m.unicode = fallback_unicode;
  }
  // Only the names are checked; the responses are opaque bytes and may have an odd length.
  if (m.unicode && (m.domain.size() % 2 || m.user.size() % 2 || m.workstation.size() % 2)) {
    parsed.authenticate = {};
    return fail(TokenError::kOddUnicode);
  }
  parsed.type = type;
  return parsed;
}

uint32_t ChallengeFlags(const ChallengeOptions& o) {
  uint32_t flags = kRequestTarget | kNegotiateNtlm | kNegotiateAlwaysSign | kTargetTypeDomain |
                   kNegotiateVersion;
  // Unicode always, as Windows servers answer: clients such as ntlm_auth offer only OEM in their
  // NEGOTIATE (whose own fields are OEM) yet send UTF-16 names when the CHALLENGE selects Unicode.
  flags |= kNegotiateUnicode;
  // The key strength bits are granted only if the client offered them. In kNtlmV2 mode the result
  // is 0x02898205 without them and 0xa2898205 with both.
  flags |= o.client_flags & (kNegotiate128 | kNegotiate56);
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
  const Bytes target = Utf16Le(o.target);
  Bytes info;
  // In the other modes `info` stays empty: its length is written as 0 and its offset points at the
  // end of the message.
  if (flags & kNegotiateTargetInfo) {
    // Appends one entry: a 2-byte id, a 2-byte length in bytes, then the value.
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
  // The length is written twice, as Len and MaxLen.
  Put16(&out, 12, static_cast<uint16_t>(target.size()));
  Put16(&out, 14, static_cast<uint16_t>(target.size()));
  Put32(&out[16], static_cast<uint32_t>(kHeaderSize));
  Put32(&out[20], flags);
  std::memcpy(&out[24], o.server_challenge.data(), o.server_challenge.size());
  // Reserved (8 bytes) at 32 stays zero.
  Put16(&out, 40, static_cast<uint16_t>(info.size()));
  Put16(&out, 42, static_cast<uint16_t>(info.size()));
  // The payload order fixes this offset. With the default names the target takes 12 bytes at 56,
  // so the information starts at 68; its 48 bytes (16 + 16 + 12 + 4) end the message at 116.
  Put32(&out[44], static_cast<uint32_t>(kHeaderSize + target.size()));
  // Version: 6.1 build 7601, NTLMSSP_REVISION_W2K3.
  out[48] = 6;
  out[49] = 1;
  Put16(&out, 50, 7601);
  out[55] = 0x0f;
  out.insert(out.end(), target.begin(), target.end());
  out.insert(out.end(), info.begin(), info.end());
  return out;
}

std::optional<Names> NamesOf(const AuthenticateMessage& m) {
  std::optional<std::u16string> domain = Units(m.domain, m.unicode);
  std::optional<std::u16string> user = Units(m.user, m.unicode);
  std::optional<std::u16string> workstation = Units(m.workstation, m.unicode);
  // The workstation counts too: a non-ASCII OEM workstation name makes BuildRecord fail, although
  // the record does not store it.
  if (!domain || !user || !workstation) {
    return std::nullopt;
  }
  return Names{std::move(*domain), std::move(*user), std::move(*workstation)};
}

RecordError BuildRecord(const AuthenticateMessage& m, const Challenge& server_challenge,
                        int32_t level, Record* out) {
  // Every check below comes before the first write, so after an error the record is all zero, with
  // nothing left from an earlier use.
  out->fill(0);
  const std::optional<Names> names = NamesOf(m);
  if (!names) {
    return RecordError::kOemNotAscii;
  }
  if (names->user.empty()) {
    return RecordError::kNoUser;
  }
  // 24 bytes is the fixed size of an NTLMv1 response; an NTLMv2 response is longer.
  if (m.nt_response.size() < 24) {
    return RecordError::kNoNtResponse;
  }
  // The user name is written to two fields, so it must fit both; 135 units is the tighter limit.
  if (names->user.size() > kUserNameMaxUnits || names->user.size() > kLoginNameMaxUnits) {
    return RecordError::kUserTooLong;
  }
  if (names->domain.size() > kDomainNameMaxUnits) {
    return RecordError::kDomainTooLong;
  }
  if (m.nt_response.size() > kResponseFieldSize || m.lm_response.size() > kResponseFieldSize) {
    return RecordError::kResponseTooLong;
  }
  uint8_t* r = out->data();
  Put32(r + kDomainAuthFlagAt, 0);
  Put32(r + kRequestAt, 1);
  std::memcpy(r + kServerChallengeAt, server_challenge.data(), server_challenge.size());
  Put32(r + kNtResponseLengthAt, static_cast<uint32_t>(m.nt_response.size()));
  Put32(r + kLmResponseLengthAt, static_cast<uint32_t>(m.lm_response.size()));
  std::memcpy(r + kNtResponseAt, m.nt_response.data(), m.nt_response.size());
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes. The
  // NT response needs no such test, having at least 24 bytes.
  if (!m.lm_response.empty()) {
    std::memcpy(r + kLmResponseAt, m.lm_response.data(), m.lm_response.size());
  }
  PutUnits(out, kLoginNameAt, names->user);
  PutUnits(out, kDomainNameAt, names->domain);
  PutUnits(out, kUserNameAt, names->user);
  Put32(r + kLevelAt, static_cast<uint32_t>(level));
  return RecordError::kNone;
}

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  // The extra byte is for the zero that EVP_EncodeBlock writes after the text. 8 bytes of input
  // need 13 here, and the resize below leaves 12 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::optional<Bytes> DecodeBase64(std::string_view text, size_t max_size) {
  // The + 2 allows for padding not yet counted, and refuses long text before anything is
  // allocated. With a max_size of 4, 8 characters pass (6 <= 6); the exact check after decoding
  // then accepts them with two '=' and refuses them with one.
  if (text.empty() || text.size() % 4 != 0 || text.size() / 4 * 3 > max_size + 2) {
    return std::nullopt;
  }
  size_t padding = 0;
  if (text.back() == '=') {
    padding = text[text.size() - 2] == '=' ? 2 : 1;
  }
  // EVP_DecodeBlock skips blanks around the text, so the alphabet is checked here first. This also
  // stops a '=' anywhere before the padding.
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

std::string Utf16ToUtf8(std::u16string_view units) {
  std::string out;
  for (size_t i = 0; i < units.size(); ++i) {
    uint32_t c = units[i];
    if (c >= 0xd800 && c <= 0xdbff && i + 1 < units.size() && units[i + 1] >= 0xdc00 &&
        units[i + 1] <= 0xdfff) {
      // Each half of the pair carries 10 bits: d83d de00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600,
      // written as f0 9f 98 80. The extra ++i skips the second half.
      c = 0x10000 + ((c - 0xd800) << 10) + (units[i + 1] - 0xdc00u);
      ++i;
    } else if (c >= 0xd800 && c <= 0xdfff) {
      c = 0xfffd;
    }
    // The ranges choose the shortest form: U+00E9 becomes c3 a9 and U+20AC becomes e2 82 ac.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xc0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xe0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    } else {
      out.push_back(static_cast<char>(0xf0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
    }
  }
  return out;
}

}  // namespace host::ntlmssp
