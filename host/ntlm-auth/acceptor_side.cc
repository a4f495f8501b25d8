/*
 * Turns the base64 tokens of the line protocol into answers by passing them through the NTLMSSP
 * acceptor. Negotiate and Authenticate both go through Step, which decodes the token, hands it to
 * Accept with the shared handshake_, and maps the result to a TokenAnswer. A YR must come before
 * its KK, because the KK is judged against the state the YR left in handshake_. Judged logs and
 * translates a finished login, and is a free function so that other front ends can use it.
 */
#include "ntlm-auth/acceptor_side.h"

#include <exception>

#include "acceptor/messages.h"
#include "base/log.h"
#include "base/text.h"

namespace host::helper {

Bytes MinimalNegotiate() {
  namespace ns = ntlmssp;
  constexpr uint32_t kFlags = ns::kNegotiateUnicode | ns::kNegotiateOem | ns::kRequestTarget |
                              ns::kNegotiateNtlm | ns::kNegotiateAlwaysSign |
                              ns::kNegotiateExtendedSessionSecurity | ns::kNegotiate128 |
                              ns::kNegotiate56;
  return ns::BuildNegotiate(kFlags, false);
}

std::string RefusalReason(const ntlmssp::LoginOutcome& outcome) {
  // Tested before the error code, so a login with retry_after set reports the lockout whatever
  // code it carries.
  if (outcome.retry_after) {
    return "NT_STATUS_ACCOUNT_LOCKED_OUT";
  }
  return TextOfResult(outcome.error_code).nt_status;
}

TokenAnswer Judged(const ntlmssp::AcceptorContext& context, std::string_view source,
                   const ntlmssp::LoginOutcome& outcome, bool log_successes) {
  if (!outcome.authenticated || log_successes) {
    log::Line(source, ntlmssp::DescribeOutcome(outcome),
              context.trace ? &outcome.trace_lines : nullptr);
  }
  TokenAnswer answer;
  if (outcome.authenticated) {
    // The account's spelling is preferred, and user and domain fall back separately to what the
    // outcome holds for the login. Domain CORP and user ann give CORP\ann; an empty domain gives
    // just ann.
    const std::string& user = outcome.account_user.empty() ? outcome.user : outcome.account_user;
    const std::string& domain =
        outcome.account_domain.empty() ? outcome.domain : outcome.account_domain;
    answer.kind = TokenAnswer::Kind::kAuthenticated;
    answer.user = domain.empty() ? user : domain + "\\" + user;
  } else {
    answer.kind = TokenAnswer::Kind::kRefused;
    answer.reason = RefusalReason(outcome);
  }
  return answer;
}

TokenAnswer AcceptorSide::Negotiate(std::string_view base64) {
  return Step(base64, true);
}

TokenAnswer AcceptorSide::Authenticate(std::string_view base64) {
  return Step(base64, false);
}

TokenAnswer AcceptorSide::Step(std::string_view base64, bool negotiate) {
  TokenAnswer answer;
  try {
    // A YR starts over, so state from an unfinished login cannot leak into the new one.
    if (negotiate) {
      handshake_.Reset();
    }
    // Only a YR may be empty; an empty KK goes to the decoder like any other token.
    std::optional<Bytes> token =
        base64.empty() && negotiate ? MinimalNegotiate() : ntlmssp::DecodeBase64(base64);
    if (!token) {
      handshake_.Reset();
      answer.kind = TokenAnswer::Kind::kBadToken;
      answer.reason = "token is not base64 or too long";
      return answer;
    }
    ntlmssp::AcceptStep step = ntlmssp::Accept(context_, handshake_, *token, source_);
    switch (step.kind) {
      case ntlmssp::AcceptStep::Kind::kChallenge:
        if (!negotiate) {
          // Accept has just produced a CHALLENGE that will not be sent; without the reset the next
          // KK could be judged against it.
          handshake_.Reset();
          answer.kind = TokenAnswer::Kind::kBadToken;
          answer.reason = "KK carried a NEGOTIATE";
          return answer;
        }
        answer.kind = TokenAnswer::Kind::kChallenge;
        answer.token = ntlmssp::EncodeBase64(step.token);
        return answer;
      case ntlmssp::AcceptStep::Kind::kDone:
        if (negotiate) {
          // Refused unjudged (the YR dropped the handshake): logged as the BH it is answered.
          answer.kind = TokenAnswer::Kind::kBadToken;  // an AUTHENTICATE in a YR
          answer.reason = "YR carried an AUTHENTICATE";
          return answer;
        }
        return Judged(context_, source_, step.outcome, log_successes_);
      case ntlmssp::AcceptStep::Kind::kBadToken:
        answer.kind = TokenAnswer::Kind::kBadToken;
        break;
      case ntlmssp::AcceptStep::Kind::kError:
        answer.kind = TokenAnswer::Kind::kError;
        break;
    }
    // Shared end of the bad-token and error cases: the client has to begin again with a YR.
    handshake_.Reset();
    answer.reason = step.error.empty() ? std::string("bad token") : step.error;
    return answer;  // the protocol logs the BH it answers
  } catch (const std::exception&) {
    handshake_.Reset();
    // Built afresh, since answer may be partly filled when the exception arrives.
    TokenAnswer failed;
    failed.kind = TokenAnswer::Kind::kError;
    failed.reason = "internal failure";
    return failed;
  }
}

}  // namespace host::helper
