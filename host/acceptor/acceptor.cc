#include "acceptor/acceptor.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "acceptor/login_runner.h"
#include "acceptor/rc4.h"
#include "base/process.h"
#include "records.h"
#include "wipe.h"

namespace host::ntlmssp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kKeySize = 16;

uint64_t FileTimeNow() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ticks =
      std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count() * 10;
  constexpr uint64_t kEpochDifference = 116444736000000000ULL;  // 1601-01-01 to 1970-01-01
  return static_cast<uint64_t>(ticks) + kEpochDifference;
}

// WipeOnExit wipes a parsed AUTHENTICATE however its handling ends.
struct WipeOnExit {
  explicit WipeOnExit(AuthenticateMessage& m) : message(m) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { WipeMessage(message); }
  AuthenticateMessage& message;
};

// Ended ends the handshake with a step of `kind` (a bad token or an internal failure) that
// `error` explains.
AcceptStep Ended(Handshake& handshake, AcceptStep::Kind kind, std::string error) {
  handshake.Reset();
  AcceptStep step;
  step.kind = kind;
  step.error = std::move(error);
  return step;
}

AcceptStep BadToken(Handshake& handshake, std::string error) {
  return Ended(handshake, AcceptStep::Kind::kBadToken, std::move(error));
}

AcceptStep Failed(Handshake& handshake, std::string error) {
  return Ended(handshake, AcceptStep::Kind::kError, std::move(error));
}

AcceptStep Refused(LoginOutcome outcome, std::string reason) {
  AcceptStep step;
  step.kind = AcceptStep::Kind::kDone;
  outcome.authenticated = false;
  outcome.reason = std::move(reason);
  step.outcome = std::move(outcome);
  return step;
}

AcceptStep StartHandshake(const AcceptorContext& context, Handshake& handshake,
                          std::span<const uint8_t> token, uint32_t client_flags) {
  handshake.Reset();
  ChallengeOptions options;
  options.mode = context.mode;
  options.client_flags = client_flags;
  options.target = context.target;
  options.computer = context.computer;
  options.timestamp = FileTimeNow();
  AcceptStep step;
  if (!RandomBytes(options.server_challenge)) {
    step.kind = AcceptStep::Kind::kError;
    step.error = "no random bytes for the challenge";
    return step;
  }
  step.token = BuildChallenge(options);
  handshake.negotiate.assign(token.begin(), token.end());
  handshake.challenge = step.token;
  handshake.server_challenge = options.server_challenge;
  handshake.challenge_flags = ChallengeFlags(options);
  handshake.challenged_at = Clock::now();
  handshake.challenged = true;
  SecureWipe(options.server_challenge.data(), options.server_challenge.size());
  step.kind = AcceptStep::Kind::kChallenge;
  return step;
}

constexpr size_t kNtlmV1ResponseSize = 24;

// A client that received MsvAvTimestamp answers with NTLMv2 and sends no LMv2 (MS-NLMP 3.1.5.1.2).
// A 24-byte NT response to such a CHALLENGE is an NTLMv1 or NTLM2 response from an older client,
// or an LMv2 moved into the NT field by a man in the middle who dropped the NTLMv2 response and
// the announcement of its MIC.
bool ShortNtAfterTimestamp(const Handshake& handshake, const AuthenticateMessage& m) {
  return (handshake.challenge_flags & kNegotiateTargetInfo) != 0 &&
         m.nt_response.size() == kNtlmV1ResponseSize;
}

// MatchedAsLmV2 tells, from the reply's sessionKey of an accepted 24-byte NT response, which check
// matched: an LMv2 match writes the LMv2 session base key in the first half only, an NTLMv1 or
// NTLM2 match also writes the NTLMv1 session base key in the second.
bool MatchedAsLmV2(std::span<const uint8_t, VESKAR_SESSION_KEY_SIZE> session_key) {
  const auto zero = [](uint8_t b) { return b == 0; };
  const auto second = session_key.subspan<VESKAR_SESSION_KEY_SIZE / 2>();
  return std::all_of(second.begin(), second.end(), zero) &&
         !std::all_of(session_key.begin(), session_key.begin() + kKeySize, zero);
}

// How far a login got: every refusal has its step, and the outcome's reason follows from it.
enum class LoginStep {
  kNoChallenge,            // an AUTHENTICATE without a CHALLENGE to answer
  kChallengeExpired,       // the CHALLENGE is older than the handshake timeout
  kBadRecord,              // the AUTHENTICATE does not fit a request record
  kShortNtAfterTimestamp,  // a 24-byte NT response to a CHALLENGE with MsvAvTimestamp (below)
  kThrottled,              // the guard refused the attempt
  kMethodRefused,          // the method ran and did not accept
  kWrongMic,               // the method accepted; the MIC did not hold
  kUnprotected,            // the method accepted; the channel binding or target name did not hold
  kAuthenticated,
};

std::string ReasonOf(LoginStep step) {
  switch (step) {
    case LoginStep::kNoChallenge:
      return "AUTHENTICATE without a CHALLENGE";
    case LoginStep::kChallengeExpired:
      return "challenge expired";
    case LoginStep::kBadRecord:
      return "";  // the record error names it
    case LoginStep::kShortNtAfterTimestamp:
      return "24-byte NT response to a CHALLENGE with a timestamp";
    case LoginStep::kThrottled:
      return "too many failed logins";
    case LoginStep::kMethodRefused:
      // A user not in the directory is refused as a wrong password is (the method ran on a
      // throwaway password): the log says the same, so that it shows no more than the answer.
      return "the method refused";
    case LoginStep::kWrongMic:
      return "wrong MIC";
    case LoginStep::kUnprotected:  // CheckProtection names it
    case LoginStep::kAuthenticated:
      return "";
  }
  return "";
}

// Concluded tells the service a login's outcome once, as a failure when the handshake ends
// before it could say (an internal failure after the run).
class Concluded {
 public:
  Concluded(acceptor::LoginService& service, const acceptor::LoginResult& result)
      : service_(service), result_(result) {}
  Concluded(const Concluded&) = delete;
  Concluded& operator=(const Concluded&) = delete;
  ~Concluded() {
    if (!done_) {
      service_.Conclude(result_, false, "internal failure");
    }
  }
  void Say(bool authenticated, std::string_view reason) {
    done_ = true;
    service_.Conclude(result_, authenticated, reason);
  }

 private:
  acceptor::LoginService& service_;
  const acceptor::LoginResult& result_;
  bool done_ = false;
};

// OutcomeOf is what the log says of an AUTHENTICATE before it is judged: the names as sent and
// as looked up, the response kind, whether a MIC is announced.
LoginOutcome OutcomeOf(const AuthenticateMessage& m) {
  LoginOutcome outcome;
  const std::optional<Names> names = NamesOf(m);
  outcome.user = names ? Utf16ToUtf8(names->user) : std::string("?");
  outcome.domain = names ? Utf16ToUtf8(names->domain) : std::string("?");
  outcome.kind = KindOf(m);
  outcome.mic_present = m.mic_announced;
  SplitName lookup = SplitLookupName(outcome.user, outcome.domain);
  outcome.lookup_user = std::move(lookup.user);
  outcome.lookup_domain = std::move(lookup.domain);
  return outcome;
}

// PreAuth runs the checks before the method: a CHALLENGE to answer (which this AUTHENTICATE
// spends, whatever its outcome), still in time, and a record that holds the AUTHENTICATE. It
// fills `request`'s record, or returns the step that refused the login (`built` names a record
// error).
std::optional<LoginStep> PreAuth(const AcceptorContext& context, Handshake& handshake,
                                 const AuthenticateMessage& m, acceptor::LoginRequest& request,
                                 RecordError* built) {
  if (!handshake.challenged) {
    return LoginStep::kNoChallenge;
  }
  handshake.challenged = false;
  if (Clock::now() - handshake.challenged_at > context.handshake_timeout) {
    return LoginStep::kChallengeExpired;
  }
  // At level 5, where only NTLMv2 and LMv2 verify, such a response can only be the moved LMv2.
  if (context.level >= 5 && ShortNtAfterTimestamp(handshake, m)) {
    return LoginStep::kShortNtAfterTimestamp;
  }
  *built = BuildRecord(m, handshake.server_challenge, context.level, &request.record.array());
  if (*built != RecordError::kNone) {
    return LoginStep::kBadRecord;
  }
  return std::nullopt;
}

// PostAuth judges what the method said: on an accepted login, the exported session key and the
// MIC (when announced); it fills the outcome's key and MIC fields.
LoginStep PostAuth(const Handshake& handshake, const AuthenticateMessage& m,
                   std::span<const uint8_t> token, const acceptor::LoginResult& result,
                   LoginOutcome& outcome) {
  if (!result.MethodAccepted()) {
    return LoginStep::kMethodRefused;
  }
  if (m.nt_response.size() == kNtlmV1ResponseSize && MatchedAsLmV2(result.session_key.array())) {
    // The method matched the NT field as an LMv2 response, not NTLMv1 or NTLM2: name it so.
    // Below level 5 real NTLMv1 and NTLM2 clients still log in after a timestamp; the moved LMv2
    // does not.
    outcome.kind = "LMv2";
    if (ShortNtAfterTimestamp(handshake, m)) {
      return LoginStep::kShortNtAfterTimestamp;
    }
  }
  // What both sides agreed on: the client's flags within what the CHALLENGE granted.
  const uint32_t negotiated =
      (m.has_flags ? m.flags : handshake.challenge_flags) & handshake.challenge_flags;
  outcome.negotiated_flags = negotiated;
  std::optional<std::array<uint8_t, kKeySize>> exported = ExportedSessionKey(
      result.session_key.array(), m.nt_response.size(), negotiated, m.encrypted_session_key);
  if (exported) {
    outcome.has_session_key = true;
    outcome.exported_session_key = *exported;
    SecureWipe(exported->data(), exported->size());
  }
  if (!m.mic_announced) {
    return LoginStep::kAuthenticated;
  }
  outcome.mic_checked = true;
  outcome.mic_ok =
      outcome.has_session_key && MicMatches(outcome.exported_session_key, handshake.negotiate,
                                            handshake.challenge, token, m.mic);
  return outcome.mic_ok ? LoginStep::kAuthenticated : LoginStep::kWrongMic;
}

AcceptStep Done(LoginOutcome outcome) {
  AcceptStep step;
  step.kind = AcceptStep::Kind::kDone;
  step.outcome = std::move(outcome);
  return step;
}

// Judge: pre-auth checks, the run by the login service, post-auth checks, and the outcome told to
// the service. The handshake is reset at the end, whatever the outcome.
AcceptStep Judge(const AcceptorContext& context, Handshake& handshake, AuthenticateMessage& m,
                 std::span<const uint8_t> token, std::string_view client,
                 const std::optional<std::array<uint8_t, 16>>& channel) {
  LoginOutcome outcome = OutcomeOf(m);
  acceptor::LoginRequest request;
  RecordError built = RecordError::kNone;
  if (const std::optional<LoginStep> refused = PreAuth(context, handshake, m, request, &built)) {
    if (*refused != LoginStep::kNoChallenge) {
      handshake.Reset();
    }
    return Refused(std::move(outcome), *refused == LoginStep::kBadRecord
                                           ? std::string(RecordErrorText(built))
                                           : ReasonOf(*refused));
  }
  if (!context.service) {
    return Failed(handshake, "no login service");
  }
  request.lookup_user = outcome.lookup_user;
  request.lookup_domain = outcome.lookup_domain;
  request.front_end = context.front_end;
  request.client = std::string(client);
  request.trace = context.trace;
  acceptor::LoginResult result = context.service->Run(request);
  request.record.clear();
  if (result.found) {
    outcome.account_user = result.account_user;
    outcome.account_domain = result.account_domain;
  }
  if (result.kind == acceptor::LoginResult::Kind::kThrottled) {
    handshake.Reset();
    outcome.retry_after = result.retry_after;
    return Refused(std::move(outcome), ReasonOf(LoginStep::kThrottled));
  }
  if (result.kind == acceptor::LoginResult::Kind::kUnavailable) {
    AcceptStep step = Failed(handshake, "the login service is unavailable: " + result.error);
    step.unavailable = true;
    return step;
  }
  Concluded concluded(*context.service, result);
  acceptor::CopyCodes(result, outcome);
  outcome.trace_lines = std::move(result.trace_lines);
  LoginStep step = PostAuth(handshake, m, token, result, outcome);
  result.session_key.clear();
  // The AV pairs are the client's own word only once its NTProofStr, which covers them, held.
  const ProtectionPairs pairs = ProtectionPairsOf(m.nt_response);
  if (channel || context.protection.target_name != ProtectionMode::kOff) {
    outcome.protection = DescribePairs(pairs, channel);
  }
  std::string unprotected;
  if (step == LoginStep::kAuthenticated) {
    unprotected = CheckProtection(context.protection, channel, pairs);
    if (!unprotected.empty()) {
      step = LoginStep::kUnprotected;
    }
  }
  outcome.authenticated = step == LoginStep::kAuthenticated;
  if (!outcome.authenticated) {
    outcome.has_session_key = false;
    SecureWipe(outcome.exported_session_key.data(), outcome.exported_session_key.size());
  }
  outcome.reason = step == LoginStep::kUnprotected ? unprotected : ReasonOf(step);
  concluded.Say(outcome.authenticated, outcome.reason);
  handshake.Reset();
  return Done(std::move(outcome));
}

}  // namespace

LoginOutcome::LoginOutcome(LoginOutcome&& other) noexcept {
  *this = std::move(other);
}

LoginOutcome& LoginOutcome::operator=(LoginOutcome&& other) noexcept {
  if (this == &other) {
    return *this;
  }
  authenticated = other.authenticated;
  user = std::move(other.user);
  domain = std::move(other.domain);
  lookup_user = std::move(other.lookup_user);
  lookup_domain = std::move(other.lookup_domain);
  account_user = std::move(other.account_user);
  account_domain = std::move(other.account_domain);
  kind = std::move(other.kind);
  reason = std::move(other.reason);
  retry_after = other.retry_after;
  mic_present = other.mic_present;
  mic_checked = other.mic_checked;
  mic_ok = other.mic_ok;
  status = other.status;
  error_code = other.error_code;
  detail_code = other.detail_code;
  veskar_result = other.veskar_result;
  end_code = other.end_code;
  fetches = other.fetches;
  trace_lines = std::move(other.trace_lines);
  protection = std::move(other.protection);
  has_session_key = other.has_session_key;
  exported_session_key = other.exported_session_key;
  negotiated_flags = other.negotiated_flags;
  SecureWipe(other.exported_session_key.data(), other.exported_session_key.size());
  other.has_session_key = false;
  return *this;
}

LoginOutcome::~LoginOutcome() {
  SecureWipe(exported_session_key.data(), exported_session_key.size());
}

Handshake::~Handshake() {
  Reset();
}

void Handshake::Reset() {
  challenged = false;
  SecureWipe(server_challenge.data(), server_challenge.size());
  challenge_flags = 0;
  negotiate = Bytes();  // the old blocks go back to the heap wiped
  challenge = Bytes();
  challenged_at = {};
}

SplitName SplitLookupName(std::string_view user, std::string_view domain) {
  SplitName out{std::string(user), std::string(domain)};
  if (!domain.empty()) {
    return out;
  }
  if (const size_t slash = user.find('\\');
      slash != std::string_view::npos && slash > 0 && slash + 1 < user.size()) {
    out.domain = user.substr(0, slash);
    out.user = user.substr(slash + 1);
  } else if (const size_t at = user.rfind('@');
             at != std::string_view::npos && at > 0 && at + 1 < user.size()) {
    out.user = user.substr(0, at);
    out.domain = user.substr(at + 1);
  }
  return out;
}

std::optional<std::array<uint8_t, 16>> ExportedSessionKey(
    std::span<const uint8_t, 32> reply_session_key, size_t nt_response_size,
    uint32_t negotiated_flags, std::span<const uint8_t> encrypted_random_session_key) {
  // The key exchange key: NTLMv2 and the NTLM2 session response keep it in the first half of the
  // reply's sessionKey (the NTLMv2 session base key, or the HMAC-MD5 of the challenges under the
  // NTLMv1 session base key); a plain NTLMv1 response's key exchange key is its session base key,
  // in the second half.
  const bool first_half =
      nt_response_size > 24 || (negotiated_flags & kNegotiateExtendedSessionSecurity) != 0;
  std::array<uint8_t, kKeySize> key{};
  std::memcpy(key.data(), reply_session_key.data() + (first_half ? 0 : kKeySize), kKeySize);
  if (std::all_of(key.begin(), key.end(), [](uint8_t b) { return b == 0; })) {
    return std::nullopt;  // the method wrote no key
  }
  if ((negotiated_flags & kNegotiateKeyExchange) == 0) {
    return key;
  }
  if (encrypted_random_session_key.size() != kKeySize) {
    SecureWipe(key.data(), key.size());
    return std::nullopt;
  }
  std::array<uint8_t, kKeySize> exported{};
  std::copy(encrypted_random_session_key.begin(), encrypted_random_session_key.end(),
            exported.begin());
  Rc4(key).Apply(exported);
  SecureWipe(key.data(), key.size());
  return exported;
}

bool MicMatches(std::span<const uint8_t, 16> exported_session_key,
                std::span<const uint8_t> negotiate, std::span<const uint8_t> challenge,
                std::span<const uint8_t> authenticate, std::span<const uint8_t, 16> mic) {
  if (authenticate.size() < kMicAt + kMicSize) {
    return false;
  }
  // HMAC-MD5 over NEGOTIATE || CHALLENGE || AUTHENTICATE with its MIC field zeroed.
  Bytes covered;
  covered.reserve(negotiate.size() + challenge.size() + authenticate.size());
  covered.insert(covered.end(), negotiate.begin(), negotiate.end());
  covered.insert(covered.end(), challenge.begin(), challenge.end());
  const size_t mic_at = covered.size() + kMicAt;
  covered.insert(covered.end(), authenticate.begin(), authenticate.end());
  std::memset(covered.data() + mic_at, 0, kMicSize);
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_size = 0;
  const bool computed =
      HMAC(EVP_md5(), exported_session_key.data(), static_cast<int>(exported_session_key.size()),
           covered.data(), covered.size(), mac.data(), &mac_size) != nullptr;
  const bool ok =
      computed && mac_size == kMicSize && CRYPTO_memcmp(mac.data(), mic.data(), kMicSize) == 0;
  SecureWipe(mac.data(), mac.size());
  return ok;
}

std::string DescribeOutcome(const LoginOutcome& o) {
  std::string line;
  line.reserve(256);
  line += "user ";
  line += QuoteForLog(o.user);
  line += " domain ";
  line += QuoteForLog(o.domain);
  if (o.lookup_user != o.user || o.lookup_domain != o.domain) {
    line += " lookup ";
    line += QuoteForLog(o.lookup_domain + "\\" + o.lookup_user);
  }
  line += " kind ";
  line += o.kind;
  line += " mic ";
  line += !o.mic_present ? "none" : !o.mic_checked ? "unchecked" : o.mic_ok ? "ok" : "wrong";
  line += " outcome ";
  line += o.authenticated ? "authenticated" : "refused";
  if (!o.reason.empty()) {
    line += " reason ";
    line += QuoteForLog(o.reason);
  }
  const auto number = [&line](const char* name, long long value) {
    line += name;
    line += std::to_string(value);
  };
  number(" status ", o.status);
  number(" errorCode ", o.error_code);
  number(" detailCode ", o.detail_code);
  number(" veskar ", o.veskar_result);
  if (o.end_code) {
    number(" end ", *o.end_code);
  } else {
    line += " end none";
  }
  number(" fetches ", o.fetches);
  if (!o.protection.empty()) {
    line += ' ';
    line += o.protection;
  }
  return line;
}

std::string KindsLetInBelowLevel5(int32_t level) {
  if (level >= 5) {
    return "";
  }
  if (level == 4) {
    return "LM, NTLMv1 and NTLM2 session responses";
  }
  return "LM, NTLMv1 and NTLM2 session responses and the pre-NT LM hash";
}

const char* ChallengeModeName(ChallengeMode mode) {
  switch (mode) {
    case ChallengeMode::kNtlmV2:
      return "ntlmv2";
    case ChallengeMode::kNtlm2:
      return "ntlm2";
    case ChallengeMode::kNtlmV1:
      return "ntlmv1";
  }
  return "?";
}

AcceptStep Accept(const AcceptorContext& context, Handshake& handshake,
                  std::span<const uint8_t> token, std::string_view client,
                  const std::optional<std::array<uint8_t, 16>>& channel) noexcept {
  try {
    if (token.size() > kMaxTokenSize) {
      return BadToken(handshake, TokenErrorText(TokenError::kTooLong));
    }
    ParsedToken parsed =
        ParseToken(token, handshake.challenged ? handshake.challenge_flags : kNegotiateUnicode);
    const WipeOnExit wipe{parsed.authenticate};
    if (parsed.error != TokenError::kNone) {
      return BadToken(handshake, TokenErrorText(parsed.error));
    }
    if (parsed.type == kNegotiateType) {
      return StartHandshake(context, handshake, token, parsed.negotiate.flags);
    }
    return Judge(context, handshake, parsed.authenticate, token, client, channel);
  } catch (const std::exception& e) {
    handshake.Reset();
    AcceptStep step;
    step.kind = AcceptStep::Kind::kError;
    try {
      step.error = e.what();
    } catch (...) {  // NOLINT(bugprone-empty-catch): the step still says kError
    }
    return step;
  } catch (...) {
    handshake.Reset();
    AcceptStep step;
    step.kind = AcceptStep::Kind::kError;
    return step;
  }
}

// ChallengeTarget is --target when given (1-15 printable ASCII characters, else nullopt), else the
// directory's domain (the first account's that has one) when it is such a name, else DOMAIN.
std::optional<std::u16string> ChallengeTarget(const std::string& option,
                                              const Directory& directory) {
  const auto usable = [](const std::string& name) {
    bool ok = !name.empty() && name.size() <= 15;
    for (const char c : name) {
      ok = ok && static_cast<unsigned char>(c) >= 0x21 && static_cast<unsigned char>(c) <= 0x7e;
    }
    return ok;
  };
  std::string name = option;
  if (!name.empty()) {
    if (!usable(name)) {
      return std::nullopt;
    }
  } else {
    for (const Account& account : directory.accounts) {
      if (!account.domain.empty()) {
        name = account.domain;
        break;
      }
    }
    if (!usable(name)) {
      name = "DOMAIN";
    }
  }
  return std::u16string(name.begin(), name.end());
}

}  // namespace host::ntlmssp
