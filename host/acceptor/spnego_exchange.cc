#include "acceptor/spnego_exchange.h"

#include <array>
#include <optional>
#include <utility>

#include "acceptor/spnego.h"
#include "wipe.h"

namespace host::ntlmssp::spnego {
namespace {

ExchangeStep Broken(Handshake& handshake, ExchangeStep::Kind kind, std::string error) {
  handshake.Reset();
  ExchangeStep step;
  step.kind = kind;
  step.error = std::move(error);
  return step;
}

ExchangeStep Continue(Bytes token) {
  ExchangeStep step;
  step.kind = ExchangeStep::Kind::kContinue;
  step.token = std::move(token);
  return step;
}

// Open starts the exchange a NegTokenInit opens, with its mechanism list. It returns the answer
// when the exchange stops or waits there (no NTLMSSP offered, or no NTLMSSP token sent along), and
// nullopt when the client's token goes on to the NTLMSSP handshake.
std::optional<ExchangeStep> Open(Handshake& handshake, Exchange& exchange,
                                 const ClientToken& parsed) {
  handshake.Reset();
  exchange.active = true;
  exchange.mech_types = parsed.mech_types;
  if (!parsed.offers_ntlm) {
    ExchangeStep step;
    step.kind = ExchangeStep::Kind::kRejected;
    step.token = BuildNegTokenResp(NegState::kReject, false, {}, {});
    step.error = "SPNEGO without NTLMSSP";
    return step;
  }
  exchange.mic_required = !parsed.ntlm_first;
  if (!parsed.ntlm_first || !parsed.mech_token) {
    // The client's optimistic token is for another mechanism (or there is none): choose
    // NTLMSSP and wait for its NEGOTIATE. Choosing other than the client's first mechanism
    // requires the mechListMIC exchange (RFC 4178, 5), which protects the choice.
    return Continue(BuildNegTokenResp(
        exchange.mic_required ? NegState::kRequestMic : NegState::kAcceptIncomplete, true, {}, {}));
  }
  return std::nullopt;
}

// CheckMechListMic refuses an authenticated `outcome` whose mechListMIC is missing where the
// exchange requires one, or does not hold. When the client sent one that holds, it puts the
// server's mechListMIC in `server_mic` and returns true.
bool CheckMechListMic(const Exchange& exchange, const ClientToken& parsed, LoginOutcome& outcome,
                      std::array<uint8_t, 16>* server_mic) {
  if (outcome.authenticated && !parsed.mech_list_mic && exchange.mic_required) {
    outcome.authenticated = false;
    outcome.reason = "no mechListMIC for a mechanism the client did not prefer";
  }
  if (!outcome.authenticated || !parsed.mech_list_mic) {
    return false;
  }
  // The client protected the mechanism list: its mechListMIC must hold, and ours follows.
  if (!outcome.has_session_key ||
      !VerifyMechListMic(outcome.exported_session_key, outcome.negotiated_flags,
                         exchange.mech_types, *parsed.mech_list_mic)) {
    outcome.authenticated = false;
    outcome.reason = "wrong mechListMIC";
    return false;
  }
  *server_mic = Signature(outcome.exported_session_key, outcome.negotiated_flags,
                          Direction::kServerToClient, 0, exchange.mech_types);
  return true;
}

// Finish ends the exchange with the NTLMSSP handshake's outcome: the mechListMIC checked, then
// accept-completed (with the server's mechListMIC when the client sent one) or reject.
ExchangeStep Finish(Exchange& exchange, const ClientToken& parsed, LoginOutcome outcome) {
  ExchangeStep step;
  step.kind = ExchangeStep::Kind::kDone;
  step.outcome = std::move(outcome);
  std::array<uint8_t, 16> server_mic{};
  const bool send_mic = CheckMechListMic(exchange, parsed, step.outcome, &server_mic);
  if (step.outcome.authenticated) {
    step.token = BuildNegTokenResp(
        NegState::kAcceptCompleted, false, {},
        send_mic ? std::span<const uint8_t>(server_mic) : std::span<const uint8_t>());
  } else {
    step.token = BuildNegTokenResp(NegState::kReject, false, {}, {});
  }
  SecureWipe(server_mic.data(), server_mic.size());
  exchange.Reset();
  return step;
}

}  // namespace

ExchangeStep Step(const AcceptorContext& context, Handshake& handshake, Exchange& exchange,
                  std::span<const uint8_t> token, std::string_view client,
                  const std::optional<std::array<uint8_t, 16>>& channel) {
  std::optional<ClientToken> parsed = ParseClientToken(token);
  if (!parsed) {
    return Broken(handshake, ExchangeStep::Kind::kBadToken, "not an SPNEGO token");
  }
  if (parsed->init) {
    if (std::optional<ExchangeStep> answer = Open(handshake, exchange, *parsed)) {
      return std::move(*answer);
    }
  } else if (!exchange.active) {
    return Broken(handshake, ExchangeStep::Kind::kBadToken,
                  "SPNEGO NegTokenResp without a NegTokenInit");
  }
  if (!parsed->mech_token || parsed->mech_token->empty()) {
    return Broken(handshake, ExchangeStep::Kind::kBadToken,
                  "SPNEGO token without an NTLMSSP token");
  }
  AcceptStep accepted = Accept(context, handshake, *parsed->mech_token, client, channel);
  switch (accepted.kind) {
    case AcceptStep::Kind::kChallenge:
      return Continue(
          BuildNegTokenResp(NegState::kAcceptIncomplete, parsed->init, accepted.token, {}));
    case AcceptStep::Kind::kBadToken:
      return Broken(handshake, ExchangeStep::Kind::kBadToken, std::move(accepted.error));
    case AcceptStep::Kind::kError: {
      ExchangeStep broken =
          Broken(handshake, ExchangeStep::Kind::kError, std::move(accepted.error));
      broken.unavailable = accepted.unavailable;
      return broken;
    }
    case AcceptStep::Kind::kDone:
      break;
  }
  return Finish(exchange, *parsed, std::move(accepted.outcome));
}

}  // namespace host::ntlmssp::spnego
