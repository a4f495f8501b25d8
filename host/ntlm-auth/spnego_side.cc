/*
 * Decodes each base64 token and sends it either to the raw NTLMSSP side or to the SPNEGO exchange.
 * The first token of a handshake makes that choice, and raw_handshake_ keeps it for the tokens
 * that follow. Negotiate therefore has to come before Authenticate, which goes on with whatever
 * state the earlier step left.
 */
#include "ntlm-auth/spnego_side.h"

#include <exception>
#include <optional>

#include "acceptor/spnego.h"
#include "base/log.h"

namespace host::helper {

namespace sp = ntlmssp::spnego;

// Clearing first keeps an abandoned handshake from mixing its state into the new one.
TokenAnswer SpnegoSide::Negotiate(std::string_view base64) {
  Forget();
  return Step(base64, true);
}

TokenAnswer SpnegoSide::Authenticate(std::string_view base64) {
  return Step(base64, false);
}

void SpnegoSide::Forget() {
  handshake_.Reset();
  exchange_.Reset();
  raw_.Forget();
  raw_handshake_ = false;
}

TokenAnswer SpnegoSide::Step(std::string_view base64, bool first) {
  TokenAnswer answer;
  try {
    std::optional<Bytes> token = ntlmssp::DecodeBase64(base64);
    if (!token) {
      Forget();
      answer.kind = TokenAnswer::Kind::kBadToken;
      answer.reason = "token is not base64 or too long";
      return answer;
    }
    if (first) {
      raw_handshake_ = sp::IsRawNtlmssp(*token);
    }
    if (raw_handshake_) {
      // The raw side takes the base64 text itself, so the token decoded above serves only to
      // detect the kind.
      return first ? raw_.Negotiate(base64) : raw_.Authenticate(base64);
    }
    sp::ExchangeStep step = sp::Step(context_, handshake_, exchange_, *token, source_);
    switch (step.kind) {
      case sp::ExchangeStep::Kind::kContinue:
        answer.kind = TokenAnswer::Kind::kChallenge;
        answer.token = ntlmssp::EncodeBase64(step.token);
        return answer;
      case sp::ExchangeStep::Kind::kRejected:
        // Logged here because the protocol logs only BH answers, and a refusal is answered with NA
        // or ERR.
        log::Line(source_, "outcome refused reason " + ntlmssp::QuoteForLog(step.error));
        Forget();
        answer.kind = TokenAnswer::Kind::kRefused;
        answer.token = ntlmssp::EncodeBase64(step.token);
        answer.reason = "NT_STATUS_LOGON_FAILURE";
        return answer;
      case sp::ExchangeStep::Kind::kDone:
        // Judged replaces the whole answer, so the token has to be set after it.
        answer = Judged(context_, source_, step.outcome, log_successes_);
        answer.token = ntlmssp::EncodeBase64(step.token);
        return answer;
      case sp::ExchangeStep::Kind::kBadToken:
        answer.kind = TokenAnswer::Kind::kBadToken;
        break;
      case sp::ExchangeStep::Kind::kError:
        answer.kind = TokenAnswer::Kind::kError;
        break;
    }
    // Shared by kBadToken and kError, the two cases that break out of the switch.
    Forget();
    answer.reason = step.error.empty() ? std::string("bad token") : step.error;
    return answer;  // the protocol logs the BH it answers
  } catch (const std::exception&) {
    Forget();
    TokenAnswer failed;
    failed.kind = TokenAnswer::Kind::kError;
    failed.reason = "internal failure";
    return failed;
  }
}

}  // namespace host::helper
