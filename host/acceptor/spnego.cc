#include "acceptor/spnego.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "acceptor/messages.h"
#include "wipe.h"

namespace host::ntlmssp::spnego {
namespace {

// DER tags.
constexpr uint8_t kTagBitString = 0x03;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagEnumerated = 0x0a;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagApplication0 = 0x60;  // GSS-API InitialContextToken
constexpr uint8_t kContextConstructed = 0xa0;
constexpr uint8_t kTagNumberMask = 0x1f;

// 1.3.6.1.5.5.2, the SPNEGO mechanism, as the InitialContextToken's thisMech (value only).
constexpr std::array<uint8_t, 6> kSpnegoOidValue = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};

// Lengths of more than four octets are refused; no token comes near 4 GiB.
constexpr size_t kMaxLengthOctets = 4;

// One DER element: its tag, its content and the whole encoding (tag, length, content).
struct Element {
  uint8_t tag = 0;
  std::span<const uint8_t> content;
  std::span<const uint8_t> whole;
};

// Reader walks the elements of one level of DER. Each element's length is checked against what
// is left of the input before anything is read from it.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> input) : rest_(input) {}

  bool empty() const { return rest_.empty(); }

  // Next reads the next element; false when the input is not well-formed DER.
  bool Next(Element* element) {
    if (rest_.size() < 2) {
      return false;
    }
    const uint8_t tag = rest_[0];
    if ((tag & kTagNumberMask) == kTagNumberMask) {
      return false;  // high tag numbers: nothing in SPNEGO uses them
    }
    size_t header = 2;
    size_t length = rest_[1];
    if (length == 0x80) {
      return false;  // indefinite length: BER, not DER
    }
    if (length > 0x80) {
      const size_t octets = length & 0x7f;
      if (octets > kMaxLengthOctets || rest_.size() - 2 < octets) {
        return false;
      }
      if (rest_[2] == 0) {
        return false;  // leading zero octet: not the shortest form
      }
      length = 0;
      for (size_t i = 0; i < octets; ++i) {
        length = (length << 8) | rest_[2 + i];
      }
      if (length < 0x80) {
        return false;  // fits the short form
      }
      header += octets;
    }
    if (length > rest_.size() - header) {
      return false;
    }
    element->tag = tag;
    element->content = rest_.subspan(header, length);
    element->whole = rest_.first(header + length);
    rest_ = rest_.subspan(header + length);
    return true;
  }

 private:
  std::span<const uint8_t> rest_;
};

// WellFormed says whether `input` is a series of DER elements and the content of each constructed
// one is in turn: what the parser skips (an extension's value) must be DER all the same. It keeps
// a list of what is left to read rather than recursing.
bool WellFormed(std::span<const uint8_t> input) {
  constexpr uint8_t kConstructed = 0x20;
  std::vector<std::span<const uint8_t>> pending = {input};
  while (!pending.empty()) {
    Reader reader(pending.back());
    pending.pop_back();
    while (!reader.empty()) {
      Element element;
      if (!reader.Next(&element)) {
        return false;
      }
      if ((element.tag & kConstructed) != 0) {
        pending.push_back(element.content);
      }
    }
  }
  return true;
}

Bytes ToBytes(std::span<const uint8_t> span) {
  return {span.begin(), span.end()};
}

// Only reads `input` as exactly one element with the given tag.
bool Only(std::span<const uint8_t> input, uint8_t tag, Element* element) {
  Reader reader(input);
  return reader.Next(element) && element->tag == tag && reader.empty();
}

// An OBJECT IDENTIFIER's value: at least one octet, each subidentifier in its shortest form and
// the last one complete.
bool ValidOid(std::span<const uint8_t> value) {
  if (value.empty() || (value.back() & 0x80) != 0) {
    return false;
  }
  bool subidentifier_start = true;
  for (const uint8_t octet : value) {
    if (subidentifier_start && octet == 0x80) {
      return false;
    }
    subidentifier_start = (octet & 0x80) == 0;
  }
  return true;
}

bool IsNtlmssp(const Element& oid) {
  return std::ranges::equal(oid.whole, kNtlmsspMech);
}

// An explicitly tagged OCTET STRING field (DER allows only the primitive form).
bool OctetStringField(std::span<const uint8_t> field, std::optional<Bytes>* out) {
  Element octets;
  if (!Only(field, kTagOctetString, &octets)) {
    return false;
  }
  *out = ToBytes(octets.content);
  return true;
}

// MechTypeList ::= SEQUENCE OF MechType.
bool ParseMechTypes(std::span<const uint8_t> field, ClientToken* token) {
  Element list;
  if (!Only(field, kTagSequence, &list)) {
    return false;
  }
  Reader mechs(list.content);
  bool first = true;
  while (!mechs.empty()) {
    Element oid;
    if (!mechs.Next(&oid) || oid.tag != kTagOid || !ValidOid(oid.content)) {
      return false;
    }
    if (IsNtlmssp(oid)) {
      token->offers_ntlm = true;
      token->ntlm_first = token->ntlm_first || first;
    }
    first = false;
  }
  token->mech_types = ToBytes(list.whole);
  return true;
}

// ContextFlags ::= BIT STRING: an unused-bits octet (0-7, 0 when there are no bits) and the bits.
bool ValidReqFlags(std::span<const uint8_t> field) {
  Element bits;
  if (!Only(field, kTagBitString, &bits) || bits.content.empty() || bits.content[0] > 7) {
    return false;
  }
  return bits.content.size() > 1 || bits.content[0] == 0;
}

// Fields walks the context-tagged fields of a SEQUENCE in ascending order, calling `field` with
// each tag number and content; false when the order is broken or `field` refuses one.
template <typename Field>
bool Fields(std::span<const uint8_t> sequence_field, Field field) {
  Element sequence;
  if (!Only(sequence_field, kTagSequence, &sequence)) {
    return false;
  }
  Reader reader(sequence.content);
  int last = -1;
  while (!reader.empty()) {
    Element element;
    if (!reader.Next(&element) || (element.tag & 0xe0) != kContextConstructed) {
      return false;
    }
    const int number = element.tag & kTagNumberMask;
    if (number <= last) {
      return false;
    }
    last = number;
    if (!field(number, element.content)) {
      return false;
    }
  }
  return true;
}

// NegTokenInit ::= SEQUENCE { mechTypes [0], reqFlags [1] OPTIONAL, mechToken [2] OPTIONAL,
// mechListMIC [3] OPTIONAL, ... }
std::optional<ClientToken> ParseInit(std::span<const uint8_t> content) {
  ClientToken token;
  token.init = true;
  bool has_mech_types = false;
  const bool ok = Fields(content, [&](int number, std::span<const uint8_t> field) {
    switch (number) {
      case 0:
        has_mech_types = true;
        return ParseMechTypes(field, &token);
      case 1:
        return ValidReqFlags(field);
      case 2:
        return OctetStringField(field, &token.mech_token);
      case 3:
        return OctetStringField(field, &token.mech_list_mic);
      default:
        return WellFormed(field);  // an extension
    }
  });
  if (!ok || !has_mech_types) {
    return std::nullopt;
  }
  return token;
}

// NegTokenResp ::= SEQUENCE { negState [0] ENUMERATED OPTIONAL, supportedMech [1] OPTIONAL,
// responseToken [2] OPTIONAL, mechListMIC [3] OPTIONAL, ... }
std::optional<ClientToken> ParseResp(std::span<const uint8_t> content) {
  ClientToken token;
  const bool ok = Fields(content, [&](int number, std::span<const uint8_t> field) {
    Element element;
    switch (number) {
      case 0:
        // Values 0-3 take one octet; a longer ENUMERATED is not minimal or not a known state.
        if (!Only(field, kTagEnumerated, &element) || element.content.size() != 1 ||
            element.content[0] > static_cast<uint8_t>(NegState::kRequestMic)) {
          return false;
        }
        token.neg_state = static_cast<NegState>(element.content[0]);
        return true;
      case 1:
        if (!Only(field, kTagOid, &element) || !ValidOid(element.content)) {
          return false;
        }
        token.supported_mech = ToBytes(element.whole);
        return true;
      case 2:
        return OctetStringField(field, &token.mech_token);
      case 3:
        return OctetStringField(field, &token.mech_list_mic);
      default:
        return WellFormed(field);  // an extension
    }
  });
  if (!ok) {
    return std::nullopt;
  }
  return token;
}

void AppendLength(Bytes* out, size_t length) {
  if (length < 0x80) {
    out->push_back(static_cast<uint8_t>(length));
    return;
  }
  if (length > 0xffffffffU) {
    throw std::length_error("SPNEGO element too long");
  }
  uint8_t octets[kMaxLengthOctets];
  size_t count = 0;
  for (size_t rest = length; rest != 0; rest >>= 8) {
    octets[count++] = static_cast<uint8_t>(rest);
  }
  out->push_back(static_cast<uint8_t>(0x80 | count));
  for (size_t i = count; i > 0; --i) {
    out->push_back(octets[i - 1]);
  }
}

Bytes Tlv(uint8_t tag, std::span<const uint8_t> content) {
  Bytes out;
  out.reserve(content.size() + 6);
  out.push_back(tag);
  AppendLength(&out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

void Append(Bytes* out, const Bytes& more) {
  out->insert(out->end(), more.begin(), more.end());
}

// Magic constants of SIGNKEY and SEALKEY; each is hashed with its terminating NUL.
constexpr char kClientSign[] = "session key to client-to-server signing key magic constant";
constexpr char kServerSign[] = "session key to server-to-client signing key magic constant";
constexpr char kClientSeal[] = "session key to client-to-server sealing key magic constant";
constexpr char kServerSeal[] = "session key to server-to-client sealing key magic constant";

template <size_t N>
constexpr std::string_view WithNul(const char (&text)[N]) {
  return {text, N};
}

// Md5Of returns MD5(key || constant); the scratch copy of the key is wiped.
std::array<uint8_t, 16> Md5Of(std::span<const uint8_t> key, std::string_view constant) {
  uint8_t input[16 + 64];
  std::memcpy(input, key.data(), key.size());
  std::memcpy(input + key.size(), constant.data(), constant.size());
  std::array<uint8_t, 16> digest{};
  unsigned int size = 0;
  const bool ok = EVP_Digest(input, key.size() + constant.size(), digest.data(), &size, EVP_md5(),
                             nullptr) == 1;
  SecureWipe(input, sizeof input);
  if (!ok || size != digest.size()) {
    throw std::runtime_error("MD5 failed");
  }
  return digest;
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// CRC-32 (IEEE 802.3, reflected, as zlib computes it).
uint32_t Crc32(std::span<const uint8_t> data) {
  uint32_t crc = 0xffffffffU;
  for (const uint8_t octet : data) {
    crc ^= octet;
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc >> 1) ^ (0xedb88320U & (0U - (crc & 1U)));
    }
  }
  return ~crc;
}

}  // namespace

std::optional<ClientToken> ParseClientToken(std::span<const uint8_t> der) {
  Reader top(der);
  Element token;
  if (!top.Next(&token) || !top.empty()) {
    return std::nullopt;
  }
  if (token.tag == kTagApplication0) {
    // InitialContextToken ::= [APPLICATION 0] IMPLICIT SEQUENCE { thisMech, innerToken }: only a
    // NegTokenInit travels in it.
    Reader inner(token.content);
    Element mech;
    if (!inner.Next(&mech) || mech.tag != kTagOid ||
        !std::ranges::equal(mech.content, kSpnegoOidValue) || !inner.Next(&token) ||
        token.tag != kContextConstructed || !inner.empty()) {
      return std::nullopt;
    }
  }
  if (token.tag == kContextConstructed) {
    return ParseInit(token.content);
  }
  if (token.tag == (kContextConstructed | 1)) {
    return ParseResp(token.content);
  }
  return std::nullopt;
}

bool IsRawNtlmssp(std::span<const uint8_t> token) {
  static constexpr std::array<uint8_t, 8> kSignature = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  return token.size() >= kSignature.size() &&
         std::ranges::equal(token.first(kSignature.size()), kSignature);
}

Bytes BuildNegTokenResp(NegState state, bool supported_mech_ntlm,
                        std::span<const uint8_t> response_token,
                        std::span<const uint8_t> mech_list_mic) {
  Bytes fields;
  const uint8_t state_value[] = {static_cast<uint8_t>(state)};
  Append(&fields, Tlv(kContextConstructed | 0, Tlv(kTagEnumerated, state_value)));
  if (supported_mech_ntlm) {
    Append(&fields, Tlv(kContextConstructed | 1, kNtlmsspMech));
  }
  if (!response_token.empty()) {
    Append(&fields, Tlv(kContextConstructed | 2, Tlv(kTagOctetString, response_token)));
  }
  if (!mech_list_mic.empty()) {
    Append(&fields, Tlv(kContextConstructed | 3, Tlv(kTagOctetString, mech_list_mic)));
  }
  return Tlv(kContextConstructed | 1, Tlv(kTagSequence, fields));
}

std::array<uint8_t, 16> SignKey(std::span<const uint8_t, 16> exported_session_key,
                                Direction direction) {
  return Md5Of(exported_session_key, direction == Direction::kClientToServer
                                         ? WithNul(kClientSign)
                                         : WithNul(kServerSign));
}

Bytes SealKey(std::span<const uint8_t, 16> exported_session_key, uint32_t negotiated_flags,
              Direction direction) {
  if ((negotiated_flags & kNegotiateExtendedSessionSecurity) != 0) {
    size_t strength = 5;
    if ((negotiated_flags & kNegotiate128) != 0) {
      strength = 16;
    } else if ((negotiated_flags & kNegotiate56) != 0) {
      strength = 7;
    }
    const std::array<uint8_t, 16> key = Md5Of(
        exported_session_key.first(strength),
        direction == Direction::kClientToServer ? WithNul(kClientSeal) : WithNul(kServerSeal));
    return {key.begin(), key.end()};
  }
  if ((negotiated_flags & (kNegotiateLmKey | kNegotiateDatagram)) != 0) {
    Bytes key(exported_session_key.begin(), exported_session_key.begin() + 8);
    if ((negotiated_flags & kNegotiate56) != 0) {
      key[7] = 0xa0;
    } else {
      key[5] = 0xe5;
      key[6] = 0x38;
      key[7] = 0xb0;
    }
    return key;
  }
  return {exported_session_key.begin(), exported_session_key.end()};
}

MessageSecurity::MessageSecurity(std::span<const uint8_t, 16> exported_session_key,
                                 uint32_t negotiated_flags, Direction direction)
    : flags_(negotiated_flags), rc4_(SealKey(exported_session_key, negotiated_flags, direction)) {
  if ((flags_ & kNegotiateExtendedSessionSecurity) != 0) {
    sign_key_ = SignKey(exported_session_key, direction);
  }
}

MessageSecurity::~MessageSecurity() {
  SecureWipe(sign_key_.data(), sign_key_.size());
}

// Checksum is the unsealed checksum: HMAC_MD5(SignKey, SeqNum || Message)[0..7] with extended
// session security, else the random pad (zero) and CRC32(Message).
std::array<uint8_t, 8> MessageSecurity::Checksum(uint32_t sequence_number,
                                                 std::span<const uint8_t> message) const {
  std::array<uint8_t, 8> checksum{};
  if ((flags_ & kNegotiateExtendedSessionSecurity) == 0) {
    Store32(checksum.data() + 4, Crc32(message));
    return checksum;
  }
  Bytes input(4 + message.size());
  Store32(input.data(), sequence_number);
  std::copy(message.begin(), message.end(), input.begin() + 4);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  const bool ok = HMAC(EVP_md5(), sign_key_.data(), static_cast<int>(sign_key_.size()),
                       input.data(), input.size(), mac.data(), &size) != nullptr;
  std::copy_n(mac.begin(), checksum.size(), checksum.begin());
  SecureWipe(mac.data(), mac.size());
  if (!ok || size != 16) {
    throw std::runtime_error("HMAC-MD5 failed");
  }
  return checksum;
}

std::array<uint8_t, 16> MessageSecurity::Finish(uint32_t sequence_number,
                                                std::array<uint8_t, 8> checksum) {
  std::array<uint8_t, 16> signature{};
  Store32(signature.data(), 1);
  if ((flags_ & kNegotiateExtendedSessionSecurity) != 0) {
    if ((flags_ & kNegotiateKeyExchange) != 0) {
      rc4_.Apply(checksum);
    }
    std::copy(checksum.begin(), checksum.end(), signature.begin() + 4);
    Store32(signature.data() + 12, sequence_number);
    return signature;
  }
  // RandomPad, Checksum and RC4(0) XOR SeqNum, sealed in that order.
  std::copy(checksum.begin(), checksum.end(), signature.begin() + 4);
  rc4_.Apply(std::span<uint8_t>(signature).subspan(4));
  uint8_t sequence[4];
  Store32(sequence, sequence_number);
  for (size_t i = 0; i < 4; ++i) {
    signature[12 + i] ^= sequence[i];
  }
  return signature;
}

std::array<uint8_t, 16> MessageSecurity::Sign(uint32_t sequence_number,
                                              std::span<const uint8_t> message) {
  return Finish(sequence_number, Checksum(sequence_number, message));
}

std::array<uint8_t, 16> MessageSecurity::Seal(uint32_t sequence_number,
                                              std::span<uint8_t> message) {
  const std::array<uint8_t, 8> checksum = Checksum(sequence_number, message);
  rc4_.Apply(message);
  return Finish(sequence_number, checksum);
}

bool MessageSecurity::Verify(uint32_t sequence_number, std::span<const uint8_t> message,
                             std::span<const uint8_t> signature) {
  std::array<uint8_t, 16> expected = Sign(sequence_number, message);
  bool ok = signature.size() == expected.size();
  if (ok) {
    // Version (0-3), then Checksum and SeqNum (4-15), or without extended session security
    // RandomPad (4-7), Checksum (8-11) and SeqNum (12-15).
    const size_t from = (flags_ & kNegotiateExtendedSessionSecurity) != 0 ? 4 : 8;
    ok = CRYPTO_memcmp(expected.data(), signature.data(), 4) == 0;
    ok = CRYPTO_memcmp(expected.data() + from, signature.data() + from, 16 - from) == 0 && ok;
  }
  SecureWipe(expected.data(), expected.size());
  return ok;
}

bool MessageSecurity::Unseal(uint32_t sequence_number, std::span<uint8_t> message,
                             std::span<const uint8_t> signature) {
  rc4_.Apply(message);
  return Verify(sequence_number, message, signature);
}

std::array<uint8_t, 16> Signature(std::span<const uint8_t, 16> exported_session_key,
                                  uint32_t negotiated_flags, Direction direction,
                                  uint32_t sequence_number, std::span<const uint8_t> message) {
  MessageSecurity security(exported_session_key, negotiated_flags, direction);
  return security.Sign(sequence_number, message);
}

bool VerifyMechListMic(std::span<const uint8_t, 16> exported_session_key, uint32_t negotiated_flags,
                       std::span<const uint8_t> mech_types, std::span<const uint8_t> mic) noexcept {
  try {
    MessageSecurity security(exported_session_key, negotiated_flags, Direction::kClientToServer);
    return security.Verify(0, mech_types, mic);
  } catch (...) {
    return false;  // no memory or no MD5: the MIC is not shown to hold
  }
}

}  // namespace host::ntlmssp::spnego
