#include "serve/http_auth.h"

#include <algorithm>
#include <array>
#include <exception>
#include <span>

#include "acceptor/spnego.h"
#include "base/log.h"
#include "wipe.h"

namespace host {
namespace {

namespace ns = ntlmssp;

constexpr char kNtlmSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

bool IsNtlmssp(std::span<const uint8_t> token) {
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

HttpAnswer Failed(std::string_view client, std::string_view error) {
  log::Line(client, "outcome error reason " + ns::QuoteForLog(error));
  HttpAnswer answer;
  answer.status = 500;
  answer.body = "internal error\n";
  return answer;
}

// FailedOrBare is Failed, or when even that runs out of memory a 500 without a log line or body.
HttpAnswer FailedOrBare(std::string_view client, std::string_view error) noexcept {
  try {
    return Failed(client, error);
  } catch (...) {  // NOLINT(bugprone-empty-catch): the bare answer below
  }
  HttpAnswer answer;  // NOLINT(bugprone-exception-escape): a last resort
  answer.close = true;
  return answer;
}

// Finished maps a judged AUTHENTICATE to its answer (the Negotiate front end adds its final
// token) and writes its log line.
HttpAnswer Finished(const ns::AcceptorContext& context, const ns::LoginOutcome& outcome,
                    std::string_view client) {
  log::Line(client, ns::DescribeOutcome(outcome), context.trace ? &outcome.trace_lines : nullptr);
  if (outcome.retry_after) {
    HttpAnswer answer;
    answer.status = 429;
    answer.headers.emplace_back("Retry-After", std::to_string(*outcome.retry_after));
    answer.body = "too many failed logins, try again later\n";
    answer.close = true;
    return answer;
  }
  if (!outcome.authenticated) {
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
    std::optional<ns::Bytes> token = ns::DecodeBase64(text);
    if (!token) {
      connection.handshake.Reset();
      return Bad(client, 400, "token not base64 or too long");
    }
    if (ntlm || IsNtlmssp(*token)) {
      // NTLM, or a raw NTLMSSP token under Negotiate.
      const char* answer_scheme = ntlm ? "NTLM" : "Negotiate";
      if (connection.spnego || connection.negotiate != negotiate) {
        // A CHALLENGE sent in SPNEGO (or under the other scheme) is not answered here: its
        // AUTHENTICATE would skip the mechListMIC the SPNEGO exchange asked for.
        connection.handshake.Reset();
        connection.mech_types.clear();
        connection.mic_required = false;
      }
      connection.negotiate = negotiate;
      connection.spnego = false;
      ns::AcceptStep step = ns::Accept(context_, connection.handshake, *token, client);
      SecureWipe(token->data(), token->size());
      switch (step.kind) {
        case ns::AcceptStep::Kind::kChallenge:
          return Continue(answer_scheme, step.token);
        case ns::AcceptStep::Kind::kDone:
          return Finished(context_, step.outcome, client);
        case ns::AcceptStep::Kind::kBadToken:
          return Bad(client, 400, step.error);
        case ns::AcceptStep::Kind::kError:
          return Failed(client, step.error);
      }
      return Failed(client, "unknown step");
    }
    return AnswerSpnego(*token, connection, client);
  } catch (const std::exception& e) {
    connection.handshake.Reset();
    return FailedOrBare(client, e.what());
  } catch (...) {
    connection.handshake.Reset();
    return FailedOrBare(client, "unknown exception");
  }
}

HttpAnswer HttpAuth::AnswerSpnego(ns::Bytes& token, HttpConnectionAuth& connection,
                                  std::string_view client) const {
  namespace sp = ns::spnego;
  std::optional<sp::ClientToken> parsed = sp::ParseClientToken(token);
  SecureWipe(token.data(), token.size());
  // The mechanism token (an AUTHENTICATE carries the client's responses) and the mechListMIC
  // are wiped however the answer ends.
  struct WipeOnExit {
    explicit WipeOnExit(std::optional<sp::ClientToken>& p) : parsed(p) {}
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;
    ~WipeOnExit() {
      if (!parsed) {
        return;
      }
      for (std::optional<ns::Bytes>* field : {&parsed->mech_token, &parsed->mech_list_mic}) {
        if (*field && !(*field)->empty()) {
          SecureWipe((*field)->data(), (*field)->size());
        }
      }
    }
    std::optional<sp::ClientToken>& parsed;
  } const wipe{parsed};
  if (!parsed) {
    connection.handshake.Reset();
    return Bad(client, 400, "not an SPNEGO token");
  }
  if (parsed->init) {
    connection.handshake.Reset();
    connection.negotiate = true;
    connection.spnego = true;
    connection.mech_types = parsed->mech_types;
    if (!parsed->offers_ntlm) {
      log::Line(client, "outcome refused reason \"SPNEGO without NTLMSSP\"");
      HttpAnswer answer =
          Continue("Negotiate", sp::BuildNegTokenResp(sp::NegState::kReject, false, {}, {}));
      return answer;
    }
    connection.mic_required = !parsed->ntlm_first;
    if (!parsed->ntlm_first || !parsed->mech_token) {
      // The client's optimistic token is for another mechanism (or there is none): choose
      // NTLMSSP and wait for its NEGOTIATE. Choosing other than the client's first mechanism
      // requires the mechListMIC exchange (RFC 4178, 5), which protects the choice.
      return Continue("Negotiate", sp::BuildNegTokenResp(connection.mic_required
                                                             ? sp::NegState::kRequestMic
                                                             : sp::NegState::kAcceptIncomplete,
                                                         true, {}, {}));
    }
  } else if (!connection.spnego) {
    connection.handshake.Reset();
    return Bad(client, 400, "SPNEGO NegTokenResp without a NegTokenInit");
  }
  if (!parsed->mech_token || parsed->mech_token->empty()) {
    connection.handshake.Reset();
    return Bad(client, 400, "SPNEGO token without an NTLMSSP token");
  }
  ns::AcceptStep step = ns::Accept(context_, connection.handshake, *parsed->mech_token, client);
  switch (step.kind) {
    case ns::AcceptStep::Kind::kChallenge:
      return Continue("Negotiate", sp::BuildNegTokenResp(sp::NegState::kAcceptIncomplete,
                                                         parsed->init, step.token, {}));
    case ns::AcceptStep::Kind::kBadToken:
      return Bad(client, 400, step.error);
    case ns::AcceptStep::Kind::kError:
      return Failed(client, step.error);
    case ns::AcceptStep::Kind::kDone:
      break;
  }
  ns::LoginOutcome& outcome = step.outcome;
  std::array<uint8_t, 16> server_mic{};
  bool send_mic = false;
  if (outcome.authenticated && !parsed->mech_list_mic && connection.mic_required) {
    outcome.authenticated = false;
    outcome.reason = "no mechListMIC for a mechanism the client did not prefer";
  }
  if (outcome.authenticated && parsed->mech_list_mic) {
    // The client protected the mechanism list: its mechListMIC must hold, and ours follows.
    if (!outcome.has_session_key ||
        !sp::VerifyMechListMic(outcome.exported_session_key, outcome.negotiated_flags,
                               connection.mech_types, *parsed->mech_list_mic)) {
      outcome.authenticated = false;
      outcome.reason = "wrong mechListMIC";
    } else {
      server_mic = sp::Signature(outcome.exported_session_key, outcome.negotiated_flags,
                                 sp::Direction::kServerToClient, 0, connection.mech_types);
      send_mic = true;
    }
  }
  HttpAnswer answer = Finished(context_, outcome, client);
  if (outcome.authenticated) {
    answer.headers.emplace_back("WWW-Authenticate",
                                "Negotiate " + ns::EncodeBase64(sp::BuildNegTokenResp(
                                                   sp::NegState::kAcceptCompleted, false, {},
                                                   send_mic ? std::span<const uint8_t>(server_mic)
                                                            : std::span<const uint8_t>())));
  }
  SecureWipe(server_mic.data(), server_mic.size());
  connection.spnego = false;
  connection.mic_required = false;
  connection.mech_types.clear();
  return answer;
}

}  // namespace host
