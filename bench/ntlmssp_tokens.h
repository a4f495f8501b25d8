// The client's side of an NTLMSSP login as the benchmarks drive it: the messages of the acceptor's
// codec (acceptor/messages.h), with the responses computed by the independent NTLM client.
#ifndef VESKAR_BENCH_NTLMSSP_TOKENS_H_
#define VESKAR_BENCH_NTLMSSP_TOKENS_H_

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "acceptor/messages.h"
#include "ntlm_client.h"

namespace ntlmssp_tokens {

namespace ns = host::ntlmssp;

// Negotiate is a NEGOTIATE with no domain or workstation and a zero Version (gss-ntlmssp takes no
// shorter message).
inline host::Bytes Negotiate(uint32_t flags) {
  return ns::BuildNegotiate(flags, true);
}

// What the client takes from a CHALLENGE, in the independent client's types.
struct ChallengeMessage {
  uint32_t flags = 0;
  ntlm_client::Challenge server_challenge{};
  ntlm_client::Bytes target_info;
  uint64_t timestamp = 0;  // MsvAvTimestamp, or the current time as a FILETIME when there is none
};

// ParseChallenge reads a CHALLENGE_MESSAGE; false when `m` is not one.
inline bool ParseChallenge(std::span<const uint8_t> m, ChallengeMessage* out) {
  const std::optional<ns::ChallengeFields> read = ns::ReadChallenge(m);
  if (!read) {
    return false;
  }
  out->flags = read->flags;
  out->server_challenge = read->server_challenge;
  out->target_info.assign(read->target_info.begin(), read->target_info.end());
  out->timestamp =
      ns::TimestampOf(read->target_info)
          .value_or((static_cast<uint64_t>(time(nullptr)) + 11644473600ULL) * 10000000ULL);
  return true;
}

// Authenticate is the AUTHENTICATE of workstation CLIENT in the full layout, with zero Version and
// MIC fields (no MIC is announced in the target information) and no session key.
inline host::Bytes Authenticate(uint32_t flags, std::span<const uint8_t> lm,
                                std::span<const uint8_t> nt, std::u16string_view domain,
                                std::u16string_view user) {
  ns::AuthenticateFields fields;
  fields.flags = flags;
  fields.header_size = ns::kAuthenticateHeaderMic;
  fields.lm_response = lm;
  fields.nt_response = nt;
  fields.domain = domain;
  fields.user = user;
  fields.workstation = u"CLIENT";
  return ns::BuildAuthenticate(fields);
}

}  // namespace ntlmssp_tokens

#endif  // VESKAR_BENCH_NTLMSSP_TOKENS_H_
