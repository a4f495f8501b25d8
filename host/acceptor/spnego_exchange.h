// The server side of one SPNEGO exchange (RFC 4178) around the NTLMSSP acceptor, shared by the
// front ends that carry SPNEGO tokens: HTTP Negotiate (RFC 4559) and the helper's gss-spnego
// line protocol. It reads the client's NegTokenInit and NegTokenResp, hands their NTLMSSP tokens
// to Accept, enforces and checks the mechListMIC, and writes the server's NegTokenResp. It knows
// nothing of how the tokens travel and writes no log line: front ends log what it returns.
#ifndef VESKAR_HOST_NTLMSSP_SPNEGO_EXCHANGE_H_
#define VESKAR_HOST_NTLMSSP_SPNEGO_EXCHANGE_H_

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "acceptor/acceptor.h"

namespace host::ntlmssp::spnego {

// The SPNEGO state of one exchange, beside the NTLMSSP handshake it carries.
struct Exchange {
  bool active = false;        // a NegTokenInit started it
  Bytes mech_types;           // the client's MechTypeList DER, which the mechListMIC covers
  bool mic_required = false;  // NTLMSSP was not the client's first choice: mechListMIC required
  void Reset() {
    active = false;
    mech_types.clear();
    mic_required = false;
  }
};

struct ExchangeStep {
  enum class Kind {
    kContinue,  // `token`: the NegTokenResp to send, the exchange goes on
    kRejected,  // `token`: a reject NegTokenResp; `error` says why (no NTLMSSP offered)
    kDone,      // an AUTHENTICATE was judged: `outcome`, and `token` the final NegTokenResp
                // (accept-completed with the server's mechListMIC, or reject)
    kBadToken,  // not a token of this exchange: `error` says why
    kError,     // an internal failure: `error` says what
  };
  Kind kind = Kind::kBadToken;
  Bytes token;
  LoginOutcome outcome;
  std::string error;
  bool unavailable = false;  // kError: the login service could not be reached
};

// Step takes one decoded SPNEGO token of a client. A NegTokenInit (re)starts the exchange; a
// NegTokenResp continues one. When NTLMSSP is not the client's first mechanism the mechListMIC
// is required; a mechListMIC the client sends must hold, and the server's follows it. After kDone,
// kBadToken and kError the exchange and the handshake are reset. `token` is read, not kept; the
// NTLMSSP token and the mechListMIC parsed out of it are wiped. Throws only std::bad_alloc and
// std::runtime_error (OpenSSL cannot compute a signature). `channel` is Accept's: the
// MsvAvChannelBindings of the connection's TLS channel, nullopt without one.
ExchangeStep Step(const AcceptorContext& context, Handshake& handshake, Exchange& exchange,
                  std::span<const uint8_t> token, std::string_view client,
                  const std::optional<std::array<uint8_t, 16>>& channel = std::nullopt);

}  // namespace host::ntlmssp::spnego

#endif  // VESKAR_HOST_NTLMSSP_SPNEGO_EXCHANGE_H_
