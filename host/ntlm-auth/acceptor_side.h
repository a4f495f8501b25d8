// The squid-2.5-ntlmssp protocol's tokens judged by the host's NTLMSSP acceptor, with one log
// line per AUTHENTICATE refused on standard error, and per AUTHENTICATE accepted when asked (a
// server such as Dovecot files every line of its helper's standard error as an error); a refused
// token's line is the protocol's, with its BH answer.
#ifndef VESKAR_HOST_HELPER_ACCEPTOR_SIDE_H_
#define VESKAR_HOST_HELPER_ACCEPTOR_SIDE_H_

#include <string>
#include <string_view>
#include <utility>

#include "acceptor/acceptor.h"
#include "ntlm-auth/squid_protocol.h"

namespace host::helper {

class AcceptorSide : public TokenSide {
 public:
  // `source` names the helper in log lines; `log_successes` logs accepted logins too.
  AcceptorSide(const ntlmssp::AcceptorContext& context, std::string source,
               bool log_successes = false)
      : context_(context), source_(std::move(source)), log_successes_(log_successes) {}

  TokenAnswer Negotiate(std::string_view base64) override;
  TokenAnswer Authenticate(std::string_view base64) override;
  void Forget() override { handshake_.Reset(); }

 private:
  TokenAnswer Step(std::string_view base64, bool negotiate);

  const ntlmssp::AcceptorContext& context_;
  ntlmssp::Handshake handshake_;
  std::string source_;
  bool log_successes_;
};

// Judged is the answer to a judged AUTHENTICATE (AF with DOMAIN\user in the directory's spelling,
// or NA with RefusalReason), after its log line: written when the login was refused, or when
// `log_successes`.
TokenAnswer Judged(const ntlmssp::AcceptorContext& context, std::string_view source,
                   const ntlmssp::LoginOutcome& outcome, bool log_successes);

// MinimalNegotiate is the NEGOTIATE assumed for a bare YR: Unicode and OEM names, NTLM, extended
// session security, 128- and 56-bit keys, target name requested.
Bytes MinimalNegotiate();

// RefusalReason is the NA reason for a refused login, in the NT status names ntlm_auth answers.
std::string RefusalReason(const ntlmssp::LoginOutcome& outcome);

}  // namespace host::helper

#endif  // VESKAR_HOST_HELPER_ACCEPTOR_SIDE_H_
