/*
 * Answers "user password" lines by acting as both ends of an NTLM login. BasicProtocol::Answer
 * splits and decodes the line, then AcceptorPasswordCheck obtains a CHALLENGE from the acceptor,
 * has BuildNtlmV2Authenticate compute the client's reply, and feeds that back for judgement. The
 * resulting TokenAnswer becomes OK, ERR or BH in Format. Refusals are logged where they are
 * judged, while broken lines and internal errors go through log_.
 */
#include "ntlm-auth/basic_protocol.h"

#include <openssl/rand.h>

#include <exception>

#include "acceptor/messages.h"
#include "base/log.h"
#include "base/secret.h"
#include "base/text.h"
#include "ntlm-auth/acceptor_side.h"
#include "ntlm_client.h"
#include "wipe.h"

namespace host::helper {
namespace {

namespace ns = ntlmssp;

// Wiped clears a string or vector of secrets that another module hands out (the independent
// client's responses, a decoded password) when it goes out of scope.
template <typename T>
struct Wiped {
  T value;
  Wiped() = default;
  // Not copyable, so no second copy of the secret arises through this type.
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    if (!value.empty()) {
      SecureWipe(value.data(), value.size() * sizeof(value[0]));
    }
  }
};

}  // namespace

std::optional<Bytes> BuildNtlmV2Authenticate(std::span<const uint8_t> challenge,
                                             std::u16string_view user, std::u16string_view domain,
                                             std::u16string_view password) {
  const std::optional<ns::ChallengeFields> read = ns::ReadChallenge(challenge);
  if (!read) {
    return std::nullopt;
  }
  const ntlm_client::Bytes target_info(read->target_info.begin(), read->target_info.end());
  ntlm_client::Challenge client_challenge{};
  // RAND_bytes returns 1 only on success; any other result must stop here, or the response would
  // be built on a client challenge that is not random.
  if (RAND_bytes(client_challenge.data(), static_cast<int>(client_challenge.size())) != 1) {
    return std::nullopt;
  }
  SecretArray<16> nt_hash;
  SecretArray<16> v2_hash;
  nt_hash.array() = ntlm_client::NtHashUtf16(password);
  v2_hash.array() = ntlm_client::NtowfV2(nt_hash.array(), user, domain);
  // The blob takes its time from the CHALLENGE's target information, or 0 when none is there.
  const ntlm_client::Bytes blob = ntlm_client::NtlmV2Blob(
      ns::TimestampOf(read->target_info).value_or(0), client_challenge, target_info);
  Wiped<ntlm_client::Bytes> nt;
  nt.value = ntlm_client::NtlmV2Response(v2_hash.array(), read->server_challenge, blob);
  // Unicode names; NTLM with extended session security and target information as granted; no
  // key exchange, signing or sealing: the session ends with the check.
  constexpr uint32_t kAsked = ns::kNegotiateUnicode | ns::kNegotiateNtlm |
                              ns::kNegotiateExtendedSessionSecurity | ns::kNegotiateTargetInfo |
                              ns::kNegotiate128;
  ns::AuthenticateFields fields;
  // Keeps only wanted flags that the acceptor also granted, but sets Unicode regardless, because
  // the names are passed as UTF-16.
  fields.flags = (read->flags & kAsked) | ns::kNegotiateUnicode;
  fields.nt_response = nt.value;
  fields.domain = domain;
  fields.user = user;
  Bytes token = ns::BuildAuthenticate(fields);
  SecureWipe(client_challenge.data(), client_challenge.size());
  return token;
}

TokenAnswer AcceptorPasswordCheck::Check(std::string_view user, std::string_view password) {
  TokenAnswer answer;
  const ns::SplitName split = ns::SplitLookupName(user, "");
  const std::optional<std::u16string> user16 = Utf8ToUtf16(split.user);
  const std::optional<std::u16string> domain16 = Utf8ToUtf16(split.domain);
  Wiped<std::u16string> password16;
  std::optional<std::u16string> decoded = Utf8ToUtf16(password);
  const bool password_ok = decoded.has_value();
  if (decoded) {
    password16.value = std::move(*decoded);  // the buffer moves; nothing is copied
  }
  // Undecodable input counts as a failed login (ERR), not a broken helper (BH). It never reaches
  // Judged, so its log line is written here.
  if (!user16 || !domain16 || !password_ok) {
    answer.kind = TokenAnswer::Kind::kRefused;
    answer.reason = "NT_STATUS_LOGON_FAILURE";
    log::Line(kBasicName, "outcome refused reason \"a name or the password is not UTF-8\"");
    return answer;
  }
  // Local to the call, so each password line gets its own challenge and nothing carries over to
  // the next user. The same object must go to both Accept calls, since it links the AUTHENTICATE
  // to its CHALLENGE.
  ns::Handshake handshake;
  const Bytes negotiate = MinimalNegotiate();
  ns::AcceptStep challenged = ns::Accept(context_, handshake, negotiate, kBasicName);
  if (challenged.kind != ns::AcceptStep::Kind::kChallenge) {
    answer.kind = TokenAnswer::Kind::kError;
    answer.reason = challenged.error.empty() ? std::string("no challenge") : challenged.error;
    return answer;
  }
  const std::optional<Bytes> authenticate =
      BuildNtlmV2Authenticate(challenged.token, *user16, *domain16, password16.value);
  if (!authenticate) {
    answer.kind = TokenAnswer::Kind::kError;
    answer.reason = "no NTLMv2 response";
    return answer;
  }
  ns::AcceptStep judged = ns::Accept(context_, handshake, *authenticate, kBasicName);
  // Anything but kDone means that no verdict on the password exists, so it is an error and not a
  // refusal.
  if (judged.kind != ns::AcceptStep::Kind::kDone) {
    answer.kind = TokenAnswer::Kind::kError;
    answer.reason = judged.error.empty() ? std::string("not judged") : judged.error;
    return answer;
  }
  return Judged(context_, kBasicName, judged.outcome, log_successes_);
}

bool UrlDecode(std::string_view field, Secret* out) {
  // On a false return, out still holds what was decoded before the broken escape, so callers must
  // not use it.
  out->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out->push_back(field[i]);
      continue;
    }
    // Both digits must lie inside the field. In "a%20b" the escape at index 1 reads 2 and 0,
    // giving 0x20, and i moves on to the b; "%4" fails the bound and is refused.
    const int hi = i + 2 < field.size() ? HexDigit(field[i + 1]) : -1;
    const int lo = hi >= 0 ? HexDigit(field[i + 2]) : -1;
    if (lo < 0) {
      return false;
    }
    out->push_back(static_cast<char>((hi << 4) | lo));
    i += 2;
  }
  return true;
}

// error separates the helper's own failures (true) from malformed requests (false) in the log; the
// answer is BH either way.
std::string BasicProtocol::Broken(bool error, std::string_view reason) {
  log_.Broken(error, reason);
  return style_ == AnswerStyle::kKeyValue ? "BH " + KeyValue("message", reason)
                                          : "BH " + OneLine(reason);
}

std::string BasicProtocol::Format(const TokenAnswer& answer) const {
  switch (answer.kind) {
    case TokenAnswer::Kind::kAuthenticated:
      return "OK";
    case TokenAnswer::Kind::kRefused:
      return style_ == AnswerStyle::kKeyValue ? "ERR " + KeyValue("message", answer.reason)
                                              : std::string("ERR");
    // A password check has no use for the first two kinds; they fall through to BH so that an
    // unexpected answer is never read as OK.
    case TokenAnswer::Kind::kChallenge:
    case TokenAnswer::Kind::kBadToken:
    case TokenAnswer::Kind::kError:
      break;
  }
  return style_ == AnswerStyle::kKeyValue ? "BH " + KeyValue("message", answer.reason)
                                          : "BH " + OneLine(answer.reason);
}

std::string BasicProtocol::Answer(std::string_view line) noexcept {
  try {
    log_.Tick();
    if (!TrimLine(&line)) {
      return Oversized();
    }
    const size_t blank = line.find(' ');
    // Needs a space with at least one character before it, so an empty user name is refused here.
    if (blank == std::string_view::npos || blank == 0) {
      return Broken(false, "malformed request");
    }
    std::string_view password_field = line.substr(blank + 1);
    password_field = password_field.substr(0, password_field.find(' '));  // key_extras follow
    Secret user;
    Secret password;
    // Fields are split before decoding, so an encoded space (%20) inside a password does not end
    // it.
    if (!UrlDecode(line.substr(0, blank), &user) || !UrlDecode(password_field, &password)) {
      return Broken(false, "malformed escape");
    }
    const TokenAnswer answer = check_.Check(user.view(), password.view());
    // Log errors here, because they end before Judged could write a line.
    if (answer.kind == TokenAnswer::Kind::kError) {
      log_.Broken(true, answer.reason);
    }
    return Format(answer);
  } catch (const std::exception&) {
    // Answer is noexcept: an exception that got out would terminate the helper, so the line gets a
    // fixed BH instead.
    log_.Broken(true, "internal failure");
    return "BH internal failure";
  }
}

std::string BasicProtocol::Oversized() noexcept {
  try {
    return Broken(false, "request line too long");
  } catch (const std::exception&) {
    return "BH";
  }
}

}  // namespace host::helper
