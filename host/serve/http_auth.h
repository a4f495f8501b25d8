// The HTTP front ends of the acceptor: NTLM (`WWW-Authenticate: NTLM`) and Negotiate (SPNEGO
// around NTLMSSP, RFC 4178 and RFC 4559). Free of any HTTP library: the server hands it the
// Authorization header of a request and the connection's state, and sends back what it answers.
#ifndef VESKAR_HOST_HTTP_AUTH_H_
#define VESKAR_HOST_HTTP_AUTH_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "acceptor/acceptor.h"
#include "acceptor/spnego_exchange.h"
#include "serve/exchange.h"

namespace host {

// The handshake state of one connection: the front end's state of the connection in the HTTP
// server, created on its first request and destroyed (wiping it) when it closes.
struct HttpConnectionAuth final : http::ConnectionState {
  ntlmssp::Handshake handshake;
  bool negotiate = false;            // the handshake runs under the Negotiate scheme
  ntlmssp::spnego::Exchange spnego;  // ... with SPNEGO tokens (else raw NTLMSSP under Negotiate)
  // The MsvAvChannelBindings of the connection's TLS channel; nullopt over plain HTTP.
  std::optional<std::array<uint8_t, 16>> channel_binding;
};

// The limit of an Authorization value; longer ones are refused with 400.
inline constexpr size_t kMaxAuthorizationSize = 8192;

class HttpAuth {
 public:
  explicit HttpAuth(const ntlmssp::AcceptorContext& context) : context_(context) {}

  // Answer answers one request: `authorization` is its Authorization header's value, nullopt when
  // there is none; `client` names the peer ("address:port") for the log. It writes one log line
  // per AUTHENTICATE and per refused token on standard error. Never throws.
  HttpAnswer Answer(std::optional<std::string_view> authorization, HttpConnectionAuth& connection,
                    std::string_view client) const noexcept;

 private:
  // AnswerSpnego carries an SPNEGO token under Negotiate (the token is wiped).
  HttpAnswer AnswerSpnego(Bytes& token, HttpConnectionAuth& connection,
                          std::string_view client) const;

  const ntlmssp::AcceptorContext& context_;
};

}  // namespace host

#endif  // VESKAR_HOST_HTTP_AUTH_H_
