// The client's side of an NTLMSSP login as the benchmarks drive it: NEGOTIATE, CHALLENGE and
// AUTHENTICATE laid out as MS-NLMP 2.2.1 describes them, the responses computed by the independent
// NTLM client.
#ifndef VESKAR_BENCH_NTLMSSP_TOKENS_H_
#define VESKAR_BENCH_NTLMSSP_TOKENS_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <span>
#include <string_view>

#include "ntlm_client.h"

namespace ntlmssp_tokens {

using ntlm_client::Bytes;

constexpr uint16_t kMsvAvTimestamp = 7;

inline void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  }
}
inline uint16_t Get16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Header returns `size` zero bytes with the signature and the message type in front.
inline Bytes Header(uint32_t type, size_t size) {
  Bytes b(size, 0);
  std::memcpy(b.data(), "NTLMSSP", 8);
  Put32(b, 8, type);
  return b;
}

// NEGOTIATE_MESSAGE (2.2.1.1) with no domain or workstation; the Version field is there but
// zero (gss-ntlmssp takes no shorter message).
inline Bytes Negotiate(uint32_t flags) {
  Bytes b = Header(1, 40);
  Put32(b, 12, flags);
  return b;
}

struct ChallengeMessage {
  uint32_t flags = 0;
  ntlm_client::Challenge server_challenge{};
  Bytes target_info;
};

// ParseChallenge reads a CHALLENGE_MESSAGE (2.2.1.2); false when `m` is none.
inline bool ParseChallenge(std::span<const uint8_t> m, ChallengeMessage* out) {
  if (m.size() < 48 || std::memcmp(m.data(), "NTLMSSP", 8) != 0 || Get32(m.data() + 8) != 2) {
    return false;
  }
  out->flags = Get32(m.data() + 20);
  std::memcpy(out->server_challenge.data(), m.data() + 24, 8);
  const uint16_t len = Get16(m.data() + 40);
  const uint32_t off = Get32(m.data() + 44);
  if (off > m.size() || len > m.size() - off) {
    return false;
  }
  out->target_info.assign(m.begin() + off, m.begin() + off + len);
  return true;
}

// TimestampOf returns the MsvAvTimestamp of the target information, or the current time as a
// FILETIME when there is none.
inline uint64_t TimestampOf(const Bytes& info) {
  size_t at = 0;
  while (at + 4 <= info.size()) {
    const uint16_t id = Get16(info.data() + at);
    const uint16_t len = Get16(info.data() + at + 2);
    if (id == 0 || at + 4 + len > info.size()) {
      break;
    }
    if (id == kMsvAvTimestamp && len == 8) {
      uint64_t t = 0;
      for (int i = 7; i >= 0; --i) {
        t = (t << 8) | info[at + 4 + static_cast<size_t>(i)];
      }
      return t;
    }
    at += 4 + len;
  }
  return (static_cast<uint64_t>(time(nullptr)) + 11644473600ull) * 10000000ull;
}

// AUTHENTICATE_MESSAGE (2.2.1.3) from workstation CLIENT, with zero Version and MIC fields (no
// MIC is announced in the target information) and no session key.
inline Bytes Authenticate(uint32_t flags, const Bytes& lm, const Bytes& nt,
                          std::u16string_view domain, std::u16string_view user) {
  const Bytes domain_units = ntlm_client::Utf16Le(domain);
  const Bytes user_units = ntlm_client::Utf16Le(user);
  const Bytes workstation = ntlm_client::Utf16Le(u"CLIENT");
  Bytes b = Header(3, 88);
  auto field = [&b](size_t at, const Bytes& v) {
    Put16(b, at, static_cast<uint16_t>(v.size()));
    Put16(b, at + 2, static_cast<uint16_t>(v.size()));
    Put32(b, at + 4, static_cast<uint32_t>(b.size()));
    b.insert(b.end(), v.begin(), v.end());
  };
  field(12, lm);
  field(20, nt);
  field(28, domain_units);
  field(36, user_units);
  field(44, workstation);
  field(52, Bytes{});
  Put32(b, 60, flags);
  return b;
}

}  // namespace ntlmssp_tokens

#endif  // VESKAR_BENCH_NTLMSSP_TOKENS_H_
