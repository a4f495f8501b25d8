// NTLMSSP messages laid out by hand from MS-NLMP 2.2.1, for the tests that hand the acceptor
// tokens written apart from its codec.
#ifndef VESKAR_HOST_TESTS_SUPPORT_HAND_TOKENS_H_
#define VESKAR_HOST_TESTS_SUPPORT_HAND_TOKENS_H_

#include <cstddef>
#include <cstdint>
#include <span>

#include "ntlm_client.h"

namespace hand_tokens {

using ntlm_client::Bytes;  // what the test peer builds and decodes

inline void Put16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}

inline void Put32(Bytes* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b->push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

// PutField appends a (Len, MaxLen, BufferOffset) triple.
inline void PutField(Bytes* b, size_t length, uint32_t offset) {
  Put16(b, static_cast<uint16_t>(length));
  Put16(b, static_cast<uint16_t>(length));
  Put32(b, offset);
}

inline uint32_t Get32(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint32_t>(b[at] | (b[at + 1] << 8) | (b[at + 2] << 16)) |
         (static_cast<uint32_t>(b[at + 3]) << 24);
}

// NegotiateToken lays out a NEGOTIATE_MESSAGE with `flags` and empty domain and workstation
// fields.
inline Bytes NegotiateToken(uint32_t flags) {
  Bytes token = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  Put32(&token, 1);
  Put32(&token, flags);
  token.resize(32, 0);
  return token;
}

// AuthenticateToken lays out an AUTHENTICATE_MESSAGE: a 64-byte header of (Len, MaxLen, Offset)
// fields for LM, NT, domain, user, workstation ("WS") and session key, the flags, then the
// payloads.
inline Bytes AuthenticateToken(const Bytes& lm, const Bytes& nt, const Bytes& domain,
                               const Bytes& user, uint32_t flags) {
  const Bytes workstation = ntlm_client::Utf16Le(u"WS");
  const Bytes* payloads[] = {&lm, &nt, &domain, &user, &workstation};
  Bytes token = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  Put32(&token, 3);
  uint32_t offset = 64;
  for (const Bytes* p : payloads) {
    PutField(&token, p->size(), offset);
    offset += static_cast<uint32_t>(p->size());
  }
  PutField(&token, 0, offset);  // no EncryptedRandomSessionKey
  Put32(&token, flags);
  for (const Bytes* p : payloads) {
    token.insert(token.end(), p->begin(), p->end());
  }
  return token;
}

}  // namespace hand_tokens

#endif  // VESKAR_HOST_TESTS_SUPPORT_HAND_TOKENS_H_
