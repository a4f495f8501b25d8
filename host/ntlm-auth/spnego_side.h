// The gss-spnego protocol's tokens: SPNEGO around NTLMSSP through the host's one SPNEGO exchange
// (the one HTTP Negotiate uses, mechListMIC included), and a raw NTLMSSP token, which some clients
// send under Negotiate, through the NTLMSSP acceptor alone.
#ifndef VESKAR_HOST_HELPER_SPNEGO_SIDE_H_
#define VESKAR_HOST_HELPER_SPNEGO_SIDE_H_

#include <string>
#include <string_view>
#include <utility>

#include "acceptor/acceptor.h"
#include "acceptor/spnego_exchange.h"
#include "ntlm-auth/acceptor_side.h"
#include "ntlm-auth/squid_protocol.h"

namespace host::helper {

class SpnegoSide : public TokenSide {
 public:
  SpnegoSide(const ntlmssp::AcceptorContext& context, std::string source, bool log_successes)
      : context_(context),
        source_(std::move(source)),
        log_successes_(log_successes),
        raw_(context, source_, log_successes) {}

  TokenAnswer Negotiate(std::string_view base64) override;
  TokenAnswer Authenticate(std::string_view base64) override;
  void Forget() override;

 private:
  TokenAnswer Step(std::string_view base64, bool first);

  const ntlmssp::AcceptorContext& context_;
  std::string source_;
  bool log_successes_;
  ntlmssp::Handshake handshake_;
  ntlmssp::spnego::Exchange exchange_;
  bool raw_handshake_ = false;  // this handshake carries raw NTLMSSP
  AcceptorSide raw_;
};

}  // namespace host::helper

#endif  // VESKAR_HOST_HELPER_SPNEGO_SIDE_H_
