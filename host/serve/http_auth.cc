/*
 * Answers HTTP requests that log in under the NTLM or Negotiate scheme. Answer splits the
 * Authorization header, decodes the token and sends raw NTLMSSP to ns::Accept and anything else
 * through AnswerSpnego to sp::Step. Both paths turn the step they get back into an HttpAnswer, and
 * a judged login goes through Finished. The handshake, the SPNEGO state and the scheme last used
 * are kept in HttpConnectionAuth, so a connection's requests need the same object, one after
 * another.
 */
#include "serve/http_auth.h"

#include <algorithm>
#include <array>
#include <exception>
#include <span>

#include "acceptor/spnego_exchange.h"
#include "base/log.h"

namespace host {
namespace {

namespace ns = ntlmssp;

// The closing zero is part of the signature, so all eight bytes are compared.
constexpr char kNtlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

bool IsNtlmssp(std::span<const uint8_t> token) {
  // The length is tested first, as std::equal would otherwise read past the end of a short token.
  return token.size() >= sizeof kNtlmSignature &&
         std::equal(token.begin(), token.begin() + sizeof kNtlmSignature,
                    reinterpret_cast<const uint8_t*>(kNtlmSignature));
}

// Offer asks for a (new) login under both schemes.
HttpAnswer Offer() {
  HttpAnswer answer;
  answer.status = 401;
  answer.headers.emplace_back("WWW-Authenticate", "Negotiate");
  answer.headers.emplace_back("WWW-Authenticate", "NTLM");
  answer.body = "authentication required\n";
  return answer;
}

// Carries a CHALLENGE or a SPNEGO answer. A SPNEGO rejection uses it too, so the client still
// receives the server's token.
HttpAnswer Continue(const char* scheme, std::span<const uint8_t> token) {
  HttpAnswer answer;
  answer.status = 401;
  answer.headers.emplace_back("WWW-Authenticate",
                              std::string(scheme) + " " + ns::EncodeBase64(token));
  answer.body = "authentication required\n";
  return answer;
}

HttpAnswer Bad(std::string_view client, int status, std::string_view reason) {
  log::Line(client, "outcome bad-request status " + std::to_string(status) + " reason " +
                        ns::QuoteForLog(reason));
  HttpAnswer answer;
  answer.status = status;
  answer.body = std::string(reason) + "\n";
  return answer;
}

// The error text goes to the log only and the client sees a fixed body, unlike in Unavailable.
HttpAnswer Failed(std::string_view client, std::string_view error) {
  log::Line(client, "outcome error reason " + ns::QuoteForLog(error));
  HttpAnswer answer;
  answer.status = 500;
  answer.body = "internal error\n";
  return answer;
}

// Unavailable is the answer when the login service cannot be reached (veskar-authd is down): 503,
// with the reason, which names the daemon's socket, in the log and the body.
HttpAnswer Unavailable(std::string_view client, std::string_view error) {
  log::Line(client, "outcome unavailable reason " + ns::QuoteForLog(error));
  HttpAnswer answer;
  answer.status = 503;
  answer.body = std::string(error) + "\n";
  return answer;
}

// FailedOrBare is Failed, or when even that runs out of memory a 500 without a log line or body.
HttpAnswer FailedOrBare(std::string_view client, std::string_view error) noexcept {
  // Failed builds strings and may throw again. This function is noexcept, so an exception that got
  // out would end the process.
  try {
    return Failed(client, error);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the bare answer below
  }
  // The status is already 500 by HttpAnswer's default, so nothing here needs to allocate.
  HttpAnswer answer;  // NOLINT(bugprone-exception-escape): a last resort
  answer.close = true;
  return answer;
}

// Finished maps a judged AUTHENTICATE to its answer (the Negotiate front end adds its final
// token) and writes its log line.
HttpAnswer Finished(const ns::AcceptorContext& context, const ns::LoginOutcome& outcome,
                    std::string_view client) {
  // Logged before the branches below, so throttled, refused and accepted logins all leave a line.
  log::Line(client, ns::DescribeOutcome(outcome), context.trace ? &outcome.trace_lines : nullptr);
  // Tested before the verdict: an outcome with a retry time gets 429 and a closed connection, not
  // a new offer to log in.
  if (outcome.retry_after) {
    HttpAnswer answer;
    answer.status = 429;
    answer.headers.emplace_back("Retry-After", std::to_string(*outcome.retry_after));
    answer.body = "too many failed logins, try again later\n";
    answer.close = true;
    return answer;
  }
  if (!outcome.authenticated) {
    // A refused login gets the same 401 as a request without credentials, so the client may try
    // again on this connection.
    return Offer();
  }
  HttpAnswer answer;
  answer.status = 200;
  answer.body = outcome.account_user + "\n";
  return answer;
}

}  // namespace

HttpAnswer HttpAuth::Answer(std::optional<std::string_view> authorization,
                            HttpConnectionAuth& connection,
                            std::string_view client) const noexcept {
  try {
    if (!authorization) {
      return Offer();
    }
    if (authorization->size() > kMaxAuthorizationSize) {
      // Here and after an undecodable token the handshake is dropped, so a CHALLENGE sent earlier
      // cannot be answered after a bad request.
      connection.handshake.Reset();
      return Bad(client, 400, "Authorization too long");
    }
    const std::string_view value = *authorization;
    const size_t blank = value.find(' ');
    const std::string_view scheme = value.substr(0, blank);
    const bool ntlm = ntlmssp::EqualsIgnoringAsciiCase(scheme, "NTLM");
    const bool negotiate = ntlmssp::EqualsIgnoringAsciiCase(scheme, "Negotiate");
    if (!ntlm && !negotiate) {
      return Offer();
    }
    std::string_view text =
        blank == std::string_view::npos ? std::string_view() : value.substr(blank);
    while (!text.empty() && text.front() == ' ') {
      text.remove_prefix(1);
    }
    while (!text.empty() && text.back() == ' ') {
      text.remove_suffix(1);
    }
    std::optional<Bytes> token = ns::DecodeBase64(text);
    if (!token) {
      connection.handshake.Reset();
      return Bad(client, 400, "token not base64 or too long");
    }
    // Some clients put bare NTLMSSP under Negotiate. The two cannot be confused: a SPNEGO token
    // starts with a DER tag such as 0x60 or 0xa1, not with 'N' (0x4e).
    if (ntlm || IsNtlmssp(*token)) {
      // NTLM, or a raw NTLMSSP token under Negotiate.
      const char* answer_scheme = ntlm ? "NTLM" : "Negotiate";
      if (connection.spnego.active || connection.negotiate != negotiate) {
        // A CHALLENGE sent in SPNEGO (or under the other scheme) is not answered here: its
        // AUTHENTICATE would skip the mechListMIC the SPNEGO exchange asked for.
        connection.handshake.Reset();
      }
      // Must follow the comparison above, which would otherwise never see a change of scheme.
      connection.negotiate = negotiate;
      connection.spnego.Reset();
      ns::AcceptStep step =
          ns::Accept(context_, connection.handshake, *token, client, connection.channel_binding);
      switch (step.kind) {
        case ns::AcceptStep::Kind::kChallenge:
          return Continue(answer_scheme, step.token);
        case ns::AcceptStep::Kind::kDone:
          return Finished(context_, step.outcome, client);
        case ns::AcceptStep::Kind::kBadToken:
          return Bad(client, 400, step.error);
        case ns::AcceptStep::Kind::kError:
          return step.unavailable ? Unavailable(client, step.error) : Failed(client, step.error);
      }
      // Every listed kind returns inside the switch, so only a value outside them gets here.
      return Failed(client, "unknown step");
    }
    return AnswerSpnego(*token, connection, client);
  } catch (const std::exception& e) {
    // The exception may have left the handshake half done, so it is cleared before the answer; a
    // later request starts from the beginning.
    connection.handshake.Reset();
    return FailedOrBare(client, e.what());
  } catch (...) {
    connection.handshake.Reset();
    return FailedOrBare(client, "unknown exception");
  }
}

HttpAnswer HttpAuth::AnswerSpnego(Bytes& token, HttpConnectionAuth& connection,
                                  std::string_view client) const {
  namespace sp = ns::spnego;
  // Remembered so that a raw token under the NTLM scheme later counts as a change of scheme and
  // resets the handshake.
  connection.negotiate = true;
  sp::ExchangeStep step = sp::Step(context_, connection.handshake, connection.spnego, token, client,
                                   connection.channel_binding);
  switch (step.kind) {
    case sp::ExchangeStep::Kind::kContinue:
      return Continue("Negotiate", step.token);
    case sp::ExchangeStep::Kind::kRejected:
      // Logged here because a rejection does not pass through Finished, which writes the line for
      // judged logins.
      log::Line(client, "outcome refused reason " + ns::QuoteForLog(step.error));
      return Continue("Negotiate", step.token);
    case sp::ExchangeStep::Kind::kBadToken:
      return Bad(client, 400, step.error);
    case sp::ExchangeStep::Kind::kError:
      return step.unavailable ? Unavailable(client, step.error) : Failed(client, step.error);
    case sp::ExchangeStep::Kind::kDone:
      // Leaves the switch instead of returning, as the final token is still to be added to
      // Finished's answer.
      break;
  }
  HttpAnswer answer = Finished(context_, step.outcome, client);
  // Only a 200 carries the final token; a refusal already holds the fresh offers from Offer, and a
  // throttled login closes the connection.
  if (step.outcome.authenticated) {
    answer.headers.emplace_back("WWW-Authenticate", "Negotiate " + ns::EncodeBase64(step.token));
  }
  return answer;
}

}  // namespace host
