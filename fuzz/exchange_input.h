// The exchange fuzzer's input: a structured prefix that scripts the framework (LGN_* results,
// password answers, tracing) and the crypto service's faults, followed by either a raw message or
// the description of a login that the independent NTLM client turns into a real request record,
// so that right responses are reached often. Decoding accepts every byte string; missing bytes
// read as zero. The seed generator writes inputs through the same field order.
#ifndef VESKAR_FUZZ_EXCHANGE_INPUT_H_
#define VESKAR_FUZZ_EXCHANGE_INPUT_H_

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework.h"
#include "kry_testing.h"
#include "ntlm_client.h"

namespace exchange_input {

// Input flags, the first byte.
inline constexpr uint8_t kRawMessage = 0x01;
inline constexpr uint8_t kTraceOn = 0x02;
inline constexpr uint8_t kTraceFails = 0x04;
inline constexpr uint8_t kFrameworkCodes = 0x08;  // Begin, Read and Write results follow
inline constexpr uint8_t kTwist = 0x10;  // a structured login ends with a twist of its responses

// Codes a selector byte below 0x80 names; 0x80 and above: a 32-bit code follows.
inline constexpr int32_t kFrameworkCodeTable[] = {0, 0, 0, -1, 1, -1642, -1697, 223, -222, 5};
inline constexpr int32_t kPasswordResults[] = {0, 223, -222, -1697, -1636, -5045, -5042};  // 7: raw
inline constexpr int32_t kGraceLogins[] = {0, 1, 3, 255, -1, 7, 1000, 2};
inline constexpr int32_t kServiceCodes[] = {-1907, -1900, -1901, -1, 1, 0x7FFFFFFF, -1416, -1400};
inline constexpr uint32_t kReportedLengths[] = {0, 7, 8, 9, 16, 17, 20, 24, 4096, 0xFFFFFFFF};
// Response lengths a selector byte below 0x80 names; 0x80 and above: a 32-bit length follows.
inline constexpr int32_t kResponseLengths[] = {24,   16,   17,   25,   0,       -1,      8,
                                               7,    9,    15,   23,   1008,    1023,    1024,
                                               1025, 1032, 1040, 1041, INT_MAX, INT_MIN, 2048};
inline constexpr int32_t kLevels[] = {0, 1, 2, 3, 4, 5, -1, INT_MAX, INT_MIN};  // 9: raw
inline constexpr const char* kPasswords[] = {
    "Password",
    "",
    "pässwörd",
    "密码口令",
    "sm\xF0\x9F\x98\x80le",
    "a directory password longer than fourteen bytes",
    "PASSWORD",
    "password",
};
inline constexpr const char16_t* kUsers[] = {u"User", u"", u"alice", u"Ärger", u"\U0001F600x"};
inline constexpr const char16_t* kDomains[] = {u"Domain", u"", u"WORKGROUP"};
inline constexpr size_t kFaultKinds = kry_testing::kOpCount + 2;  // FailCall per op, 2 lengths

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t U8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | (U8() << 8)); }
  uint32_t U32() { return static_cast<uint32_t>(U16()) | (static_cast<uint32_t>(U16()) << 16); }
  int32_t I32() { return static_cast<int32_t>(U32()); }
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> rest(data_ + pos_, data_ + size_);
    pos_ = size_;
    return rest;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

class Writer {
 public:
  Writer& U8(uint32_t v) {
    bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Writer& U16(uint32_t v) { return U8(v).U8(v >> 8); }
  Writer& U32(uint32_t v) { return U16(v).U16(v >> 16); }
  Writer& Append(const std::vector<uint8_t>& b) {
    bytes.insert(bytes.end(), b.begin(), b.end());
    return *this;
  }
  std::vector<uint8_t> bytes;
};

template <typename T, size_t N>
const T& Pick(const T (&table)[N], uint32_t index) {
  return table[index % N];
}

// A crypto-service fault to plan before the run.
struct Fault {
  uint8_t
      kind;  // below kOpCount: FailCall of that op; then ReportEncryptLength, ReportDigestLength
  uint32_t nth;
  int32_t code;
  uint32_t length;
};

struct Decoded {
  framework::Session session;
  std::vector<Fault> faults;
};

inline int32_t ResponseLength(Reader& r) {
  const uint8_t sel = r.U8();
  return sel >= 0x80 ? r.I32() : Pick(kResponseLengths, sel);
}

inline int32_t FrameworkCode(Reader& r) {
  const uint8_t sel = r.U8();
  return sel >= 0x80 ? r.I32() : Pick(kFrameworkCodeTable, sel);
}

// Login fields of the structured form (the byte after the faults).
inline constexpr uint8_t kExtForm = 0x01;        // bit 0
inline constexpr uint8_t kKindShift = 1;         // bits 1-3: index into kKinds
inline constexpr uint8_t kLmKey = 0x10;          // bit 4: the LM hash keys the response
inline constexpr uint8_t kWrongPassword = 0x20;  // bit 5
inline constexpr uint8_t kDomainShift = 6;       // bits 6-7: domainAuthFlag 0, 0, 1, 2
inline constexpr ntlm_client::Kind kKinds[] = {
    ntlm_client::Kind::kLm,     ntlm_client::Kind::kNtlmV1, ntlm_client::Kind::kNtlm2Session,
    ntlm_client::Kind::kNtlmV2, ntlm_client::Kind::kLmV2,   ntlm_client::Kind::kPreNtLmHash,
};
// Override byte.
inline constexpr uint8_t kNtLength = 0x01;
inline constexpr uint8_t kLmLength = 0x02;
inline constexpr uint8_t kRequest = 0x04;
inline constexpr uint8_t kMessageLength = 0x08;  // a 16-bit message length follows
inline constexpr uint8_t kPatchShift = 4;        // bits 4-7: number of (u16 offset, u8) patches

// Twists, the last byte of a structured login with kTwist (bits 0-2): near misses of a right
// response, and the password's hashes sent in place of a response, which no check may accept.
// The flips take an index byte (below 0x80: an index of kFlipAt, else the index modulo the
// length) and a mask byte (0 flips bit 0).
enum Twist : uint8_t {
  kFlipNt = 0,            // one byte of ntResponse changed
  kFlipLm = 1,            // one byte of lmResponse changed (ntResponse in the pre-extended form)
  kNtHashAsNt = 2,        // ntResponse is the directory password's NT hash, 16 bytes
  kNtHashPadded = 3,      // ntResponse is the NT hash and 8 zero bytes, 24 bytes
  kNtHashAsLm = 4,        // lmResponse is the NT hash (ntResponse in the pre-extended form)
  kNtHashAsBoth = 5,      // both responses are the NT hash
  kLmHashAsNt = 6,        // ntResponse is the LM hash, 16 bytes
  kFlipLastCompared = 7,  // the last byte a check compares: byte 15 of an NTLMv2 response (the
                          // end of its proof), else the response's last byte
};
inline constexpr int kFlipLast = -1;    // the response's last byte
inline constexpr int kFlipChosen = -2;  // the index byte chooses
inline constexpr int kFlipAt[] = {kFlipLast, 15, 23, 0, 7, 8, 16, 14};

// ApplyTwist reads a twist and applies it to `message`, the record of `l`; the length fields are
// rewritten unless the input set them.
inline void ApplyTwist(Reader& r, const ntlm_client::Login& l,
                       const std::string& directory_password, bool nt_length_set,
                       bool lm_length_set, std::vector<uint8_t>& message) {
  const uint8_t twist = r.U8() & 7u;
  const ntlm_client::Layout& layout = ntlm_client::LayoutOf(l.form);
  if (message.size() != layout.size) {
    return;
  }
  const ntlm_client::ResponsePair sent = ntlm_client::Responses(l);
  const bool has_lm = layout.lm_response.has_value();
  auto flip = [&](size_t field, size_t length, int index_choice) {
    const uint8_t index = r.U8();
    const uint8_t mask = r.U8();
    if (length == 0 || length > ntlm_client::kResponseFieldSize) {
      return;
    }
    int at = index_choice;
    if (at == kFlipChosen) {
      at = index < 0x80 ? Pick(kFlipAt, index) : static_cast<int>(index % length);
    }
    const size_t pos =
        at == kFlipLast || static_cast<size_t>(at) >= length ? length - 1 : static_cast<size_t>(at);
    message[field + pos] ^= mask == 0 ? 1 : mask;
  };
  auto put = [&](size_t field, size_t length_field, bool length_set, const uint8_t* bytes,
                 size_t n) {
    std::memset(&message[field], 0, ntlm_client::kResponseFieldSize);
    std::memcpy(&message[field], bytes, n);
    if (!length_set) {
      ntlm_client::StoreLe32(&message[length_field], static_cast<int32_t>(n));
    }
  };
  const ntlm_client::Hash16 nt_hash = ntlm_client::NtHash(directory_password);
  const ntlm_client::Hash16 lm_hash = ntlm_client::LmHash(directory_password);
  uint8_t padded[24] = {};
  std::memcpy(padded, nt_hash.data(), nt_hash.size());
  const size_t lm_field = has_lm ? *layout.lm_response : layout.nt_response;
  const size_t lm_length_field = has_lm ? *layout.lm_response_length : layout.nt_response_length;
  const size_t lm_sent = has_lm ? sent.lm.size() : sent.nt.size();
  switch (twist) {
    case kFlipNt:
      flip(layout.nt_response, sent.nt.size(), kFlipChosen);
      break;
    case kFlipLm:
      flip(lm_field, lm_sent, kFlipChosen);
      break;
    case kNtHashAsNt:
      put(layout.nt_response, layout.nt_response_length, nt_length_set, nt_hash.data(), 16);
      break;
    case kNtHashPadded:
      put(layout.nt_response, layout.nt_response_length, nt_length_set, padded, sizeof padded);
      break;
    case kNtHashAsLm:
      put(lm_field, lm_length_field, has_lm ? lm_length_set : nt_length_set, nt_hash.data(), 16);
      break;
    case kNtHashAsBoth:
      put(layout.nt_response, layout.nt_response_length, nt_length_set, nt_hash.data(), 16);
      if (has_lm) {
        put(lm_field, lm_length_field, lm_length_set, nt_hash.data(), 16);
      }
      break;
    case kLmHashAsNt:
      put(layout.nt_response, layout.nt_response_length, nt_length_set, lm_hash.data(), 16);
      break;
    default:  // kFlipLastCompared
      flip(layout.nt_response, sent.nt.size(), sent.nt.size() > 24 ? 15 : kFlipLast);
      break;
  }
}

inline Decoded Decode(const uint8_t* data, size_t size) {
  Reader r(data, size);
  Decoded d;
  framework::Session& s = d.session;
  const uint8_t flags = r.U8();
  s.trace_enabled = (flags & kTraceOn) != 0;
  s.trace_result = (flags & kTraceFails) != 0 ? -1 : 0;
  if ((flags & kFrameworkCodes) != 0) {
    s.begin_result = FrameworkCode(r);
    s.read_result = FrameworkCode(r);
    s.write_result = FrameworkCode(r);
  }

  std::string directory_password = kPasswords[0];
  const uint8_t answers = r.U8() % 4;
  for (uint8_t i = 0; i < answers; ++i) {
    framework::PasswordAnswer a;
    const uint8_t pw = r.U8();
    if (pw >= 0xF0) {
      const uint16_t count = r.U16() % 600;
      for (uint16_t k = 0; k < count; ++k) {
        a.units.push_back(r.U16());
      }
    } else {
      a.units = framework::UnitsFromUtf8(Pick(kPasswords, pw));
      if (i == 0) {
        directory_password = Pick(kPasswords, pw);
      }
    }
    const uint8_t af = r.U8();
    if ((af & 0x01) != 0) {
      a.reported_length = r.U16();
    }
    a.flags = (af & 0x02) != 0 ? 1u : 0u;
    a.grace_logins = Pick(kGraceLogins, (af >> 2) & 7u);
    const uint32_t result = (af >> 5) & 7u;
    a.result = result < std::size(kPasswordResults) ? kPasswordResults[result] : r.I32();
    s.passwords.push_back(std::move(a));
  }

  const uint8_t faults = r.U8() % 4;
  for (uint8_t i = 0; i < faults; ++i) {
    Fault f{};
    f.kind = static_cast<uint8_t>(r.U8() % kFaultKinds);
    f.nth = 1u + r.U8() % 24u;
    const uint8_t v = r.U8();
    f.code = Pick(kServiceCodes, v);
    f.length = Pick(kReportedLengths, v);
    d.faults.push_back(f);
  }

  if ((flags & kRawMessage) != 0) {
    s.message = r.Rest();
    return d;
  }
  ntlm_client::Login l;
  const uint8_t lf = r.U8();
  l.form = (lf & kExtForm) != 0 ? ntlm_client::Form::kExt : ntlm_client::Form::kPreExt;
  l.kind = Pick(kKinds, (lf >> kKindShift) & 7u);
  if ((lf & kLmKey) != 0) {
    l.key = ntlm_client::KeySource::kLmHash;
  }
  l.password = (lf & kWrongPassword) != 0 ? "!" + directory_password : directory_password;
  static constexpr int32_t kDomainAuth[] = {0, 0, 1, 2};
  l.domain_auth_flag = kDomainAuth[lf >> kDomainShift];
  const uint8_t level = r.U8();
  l.lm_compatibility_level = level % 10 == 9 ? r.I32() : Pick(kLevels, level);
  const uint8_t names = r.U8();
  l.user = Pick(kUsers, names & 0x0Fu);
  l.domain = Pick(kDomains, names >> 4);
  for (auto& b : l.server_challenge) {
    b = r.U8();
  }
  l.client_challenge[0] = r.U8();
  l.timestamp = r.U32();
  l.session_key.fill(0xAB);
  l.error_code = 0x11111111;
  l.detail_code = 0x22222222;
  const uint8_t over = r.U8();
  if ((over & kNtLength) != 0) {
    l.nt_response_length = ResponseLength(r);
  }
  if ((over & kLmLength) != 0) {
    l.lm_response_length = ResponseLength(r);
  }
  if ((over & kRequest) != 0) {
    l.request = r.I32();
  }
  std::vector<uint8_t> message = ntlm_client::BuildRecord(l);
  if ((over & kMessageLength) != 0) {
    message.resize(r.U16(), 0x5A);
  }
  std::vector<std::pair<uint16_t, uint8_t>> patches;
  for (int i = 0; i < (over >> kPatchShift); ++i) {
    const uint16_t at = r.U16();
    patches.emplace_back(at, r.U8());
  }
  if ((flags & kTwist) != 0) {
    ApplyTwist(r, l, directory_password, (over & kNtLength) != 0, (over & kLmLength) != 0, message);
  }
  for (const auto& [at, value] : patches) {
    if (!message.empty()) {
      message[at % message.size()] = value;
    }
  }
  s.message = std::move(message);
  return d;
}

}  // namespace exchange_input

#endif  // VESKAR_FUZZ_EXCHANGE_INPUT_H_
