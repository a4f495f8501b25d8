#include "ntlmssp/acceptor.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "records.h"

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

void Wipe(Bytes& bytes) {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

// WipeOnExit wipes a parsed AUTHENTICATE however its handling ends.
struct WipeOnExit {
  explicit WipeOnExit(AuthenticateMessage& m) : message(m) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { WipeMessage(message); }
  AuthenticateMessage& message;
};

// Rc4 is the RC4 stream cipher, which NTLM key exchange uses to carry the random session key.
// OpenSSL 3 keeps RC4 in its legacy provider only; the cipher is small enough to write here.
void Rc4(std::span<const uint8_t, kKeySize> key, std::span<const uint8_t> in,
         std::span<uint8_t> out) {
  std::array<uint8_t, 256> s{};
  for (size_t i = 0; i < s.size(); ++i) {
    s[i] = static_cast<uint8_t>(i);
  }
  size_t j = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    j = (j + s[i] + key[i % key.size()]) & 0xff;
    std::swap(s[i], s[j]);
  }
  size_t a = 0;
  size_t b = 0;
  for (size_t n = 0; n < in.size() && n < out.size(); ++n) {
    a = (a + 1) & 0xff;
    b = (b + s[a]) & 0xff;
    std::swap(s[a], s[b]);
    out[n] = in[n] ^ s[(s[a] + s[b]) & 0xff];
  }
  OPENSSL_cleanse(s.data(), s.size());
}

std::string QuotedName(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20 || u == 0x7f) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 0x0f];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

AcceptStep BadToken(Handshake& handshake, std::string error) {
  handshake.Reset();
  AcceptStep step;
  step.kind = AcceptStep::Kind::kBadToken;
  step.error = std::move(error);
  return step;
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
  if (RAND_bytes(options.server_challenge.data(),
                 static_cast<int>(options.server_challenge.size())) != 1) {
    step.kind = AcceptStep::Kind::kError;
    step.error = "RAND_bytes failed";
    return step;
  }
  step.token = BuildChallenge(options);
  handshake.negotiate.assign(token.begin(), token.end());
  handshake.challenge = step.token;
  handshake.server_challenge = options.server_challenge;
  handshake.challenge_flags = ChallengeFlags(options);
  handshake.challenged_at = Clock::now();
  handshake.challenged = true;
  OPENSSL_cleanse(options.server_challenge.data(), options.server_challenge.size());
  step.kind = AcceptStep::Kind::kChallenge;
  return step;
}

constexpr size_t kNtlmV1ResponseSize = 24;
constexpr const char* kShortNtAfterTimestamp =
    "24-byte NT response to a CHALLENGE with a timestamp";

// MatchedAsLmV2 tells, from the reply's sessionKey of an accepted 24-byte NT response, which check
// matched: an LMv2 match writes the LMv2 session base key in the first half only, an NTLMv1 or
// NTLM2 match also writes the NTLMv1 session base key in the second.
bool MatchedAsLmV2(std::span<const uint8_t, VESKAR_SESSION_KEY_SIZE> session_key) {
  const auto zero = [](uint8_t b) { return b == 0; };
  const auto second = session_key.subspan<VESKAR_SESSION_KEY_SIZE / 2>();
  return std::all_of(second.begin(), second.end(), zero) &&
         !std::all_of(session_key.begin(), session_key.begin() + kKeySize, zero);
}

// How deep below its caller the method's frames reach, with OpenSSL's and the crypto service's
// under them, at most; ScrubStack clears that much.
constexpr size_t kStackScrubSize = 64 * 1024;

// ScrubStack clears the stack below the caller's frame, where the method and the routines it calls
// left copies of the password's hashes (the NT hash, the NTLMv2 hash) in frames that have ended.
[[gnu::noinline]] void ScrubStack() {
  std::array<uint8_t, kStackScrubSize> below{};
  OPENSSL_cleanse(below.data(), below.size());
}

struct MethodReply {
  bool replied = false;
  std::array<uint8_t, VESKAR_SESSION_KEY_SIZE> session_key{};
};

// RunMethod runs `veskar` on the record and fills the outcome's reply fields.
MethodReply RunMethod(const AcceptorContext& context, Record& record, const Account* account,
                      LoginOutcome& outcome) {
  framework::Session session;
  session.message.assign(record.begin(), record.end());
  OPENSSL_cleanse(record.data(), record.size());
  if (account) {
    // With the grace logins the directory has left for this process.
    session.passwords.push_back(context.directory->AnswerFor(*account));
  }
  session.trace_enabled = context.trace;
  outcome.veskar_result = context.method->Run(session);
  ScrubStack();
  MethodReply result;
  result.replied = session.reply && session.reply->size() == sizeof(AuthRequest_Ext);
  if (result.replied) {
    AuthRequest_Ext reply{};
    std::memcpy(&reply, session.reply->data(), sizeof reply);
    outcome.status = LoadI32(reply.status);
    outcome.error_code = LoadI32(reply.errorCode);
    outcome.detail_code = LoadI32(reply.detailCode);
    std::memcpy(result.session_key.data(), reply.sessionKey, sizeof reply.sessionKey);
    OPENSSL_cleanse(&reply, sizeof reply);
  }
  outcome.end_code = session.end_code;
  outcome.fetches = session.password_fetches;
  if (context.trace) {
    outcome.trace_lines = std::move(session.trace_lines);
  }
  for (framework::PasswordAnswer& answer : session.passwords) {
    OPENSSL_cleanse(answer.units.data(), answer.units.size() * sizeof(uint16_t));
  }
  Wipe(session.message);
  if (session.reply) {
    Wipe(*session.reply);
  }
  return result;
}

AcceptStep Judge(const AcceptorContext& context, Handshake& handshake, AuthenticateMessage& m,
                 std::span<const uint8_t> token, std::string_view client) {
  LoginOutcome outcome;
  const std::optional<Names> names = NamesOf(m);
  outcome.user = names ? Utf16ToUtf8(names->user) : std::string("?");
  outcome.domain = names ? Utf16ToUtf8(names->domain) : std::string("?");
  outcome.kind = KindOf(m);
  outcome.mic_present = m.mic_announced;
  const SplitName lookup = SplitLookupName(outcome.user, outcome.domain);
  outcome.lookup_user = lookup.user;
  outcome.lookup_domain = lookup.domain;
  if (!handshake.challenged) {
    return Refused(std::move(outcome), "AUTHENTICATE without a CHALLENGE");
  }
  // The CHALLENGE is spent by this AUTHENTICATE, whatever its outcome.
  handshake.challenged = false;
  if (Clock::now() - handshake.challenged_at > context.handshake_timeout) {
    handshake.Reset();
    return Refused(std::move(outcome), "challenge expired");
  }
  // A client that received MsvAvTimestamp answers with NTLMv2 and sends no LMv2 (MS-NLMP
  // 3.1.5.1.2); a 24-byte NT response to such a CHALLENGE is an NTLMv1 or NTLM2 response from an
  // older client, or an LMv2 moved into the NT field with the NTLMv2 response and its MIC
  // dropped. At level 5 only the second could verify, so it is refused unheard.
  const bool challenge_had_timestamp = (handshake.challenge_flags & kNegotiateTargetInfo) != 0;
  const bool short_nt = m.nt_response.size() == kNtlmV1ResponseSize;
  if (challenge_had_timestamp && short_nt && context.level >= 5) {
    handshake.Reset();
    return Refused(std::move(outcome), kShortNtAfterTimestamp);
  }
  Record record{};
  const RecordError built = BuildRecord(m, handshake.server_challenge, context.level, &record);
  if (built != RecordError::kNone) {
    handshake.Reset();
    return Refused(std::move(outcome), RecordErrorText(built));
  }
  const Account* account = context.directory ? context.directory->Find(lookup.user) : nullptr;
  if (account && !lookup.domain.empty() && !account->domain.empty() &&
      !EqualsIgnoringAsciiCase(lookup.domain, account->domain)) {
    account = nullptr;  // the user of another domain
  }
  if (account) {
    outcome.account_user = account->user;
    outcome.account_domain = account->domain;
  }
  if (context.gate) {
    if (const std::optional<int> wait = context.gate->Admit(lookup.user, lookup.domain, client)) {
      OPENSSL_cleanse(record.data(), record.size());
      handshake.Reset();
      outcome.retry_after = *wait;
      return Refused(std::move(outcome), "too many failed logins");
    }
  }
  MethodReply reply = RunMethod(context, record, account, outcome);
  bool method_ok =
      reply.replied && outcome.status == LSM_STATUS_AUTHENTICATED && outcome.end_code == 0;
  std::string reason;
  if (!account) {
    reason = "not in the directory";
  }
  if (method_ok && short_nt && MatchedAsLmV2(reply.session_key)) {
    // The method matched the NT field as an LMv2 response, not NTLMv1 or NTLM2: name it so.
    outcome.kind = "LMv2";
    if (challenge_had_timestamp) {
      // Below level 5 real NTLMv1 and NTLM2 clients still log in; the moved LMv2 does not.
      method_ok = false;
      reason = kShortNtAfterTimestamp;
    }
  }
  if (method_ok) {
    // What both sides agreed on: the client's flags within what the CHALLENGE granted.
    const uint32_t negotiated =
        (m.has_flags ? m.flags : handshake.challenge_flags) & handshake.challenge_flags;
    outcome.negotiated_flags = negotiated;
    std::optional<std::array<uint8_t, kKeySize>> exported = ExportedSessionKey(
        reply.session_key, m.nt_response.size(), negotiated, m.encrypted_session_key);
    if (exported) {
      outcome.has_session_key = true;
      outcome.exported_session_key = *exported;
      OPENSSL_cleanse(exported->data(), exported->size());
    }
    if (m.mic_announced) {
      outcome.mic_checked = true;
      outcome.mic_ok =
          outcome.has_session_key && MicMatches(outcome.exported_session_key, handshake.negotiate,
                                                handshake.challenge, token, m.mic);
      if (!outcome.mic_ok) {
        reason = "wrong MIC";
      }
    }
  }
  OPENSSL_cleanse(reply.session_key.data(), reply.session_key.size());
  outcome.authenticated = method_ok && (!m.mic_announced || outcome.mic_ok);
  if (!outcome.authenticated) {
    outcome.has_session_key = false;
    OPENSSL_cleanse(outcome.exported_session_key.data(), outcome.exported_session_key.size());
    if (reason.empty()) {
      reason = "the method refused";
    }
  }
  outcome.reason = outcome.authenticated ? std::string() : reason;
  if (account) {
    context.directory->CountLogin(*account, outcome.authenticated);
  }
  if (context.gate) {
    context.gate->Record(lookup.user, lookup.domain, client, outcome.authenticated);
  }
  handshake.Reset();
  AcceptStep step;
  step.kind = AcceptStep::Kind::kDone;
  step.outcome = std::move(outcome);
  return step;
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
  has_session_key = other.has_session_key;
  exported_session_key = other.exported_session_key;
  negotiated_flags = other.negotiated_flags;
  OPENSSL_cleanse(other.exported_session_key.data(), other.exported_session_key.size());
  other.has_session_key = false;
  return *this;
}

LoginOutcome::~LoginOutcome() {
  OPENSSL_cleanse(exported_session_key.data(), exported_session_key.size());
}

Handshake::~Handshake() {
  Reset();
}

void Handshake::Reset() {
  challenged = false;
  OPENSSL_cleanse(server_challenge.data(), server_challenge.size());
  challenge_flags = 0;
  Wipe(negotiate);
  negotiate.clear();
  Wipe(challenge);
  challenge.clear();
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
    OPENSSL_cleanse(key.data(), key.size());
    return std::nullopt;
  }
  std::array<uint8_t, kKeySize> exported{};
  Rc4(key, encrypted_random_session_key, exported);
  OPENSSL_cleanse(key.data(), key.size());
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
  OPENSSL_cleanse(mac.data(), mac.size());
  Wipe(covered);
  return ok;
}

std::string DescribeOutcome(const LoginOutcome& o) {
  std::string line = "user " + QuotedName(o.user) + " domain " + QuotedName(o.domain);
  if (o.lookup_user != o.user || o.lookup_domain != o.domain) {
    line += " lookup " + QuotedName(o.lookup_domain + "\\" + o.lookup_user);
  }
  line += " kind " + o.kind;
  line += std::string(" mic ") + (!o.mic_present   ? "none"
                                  : !o.mic_checked ? "unchecked"
                                  : o.mic_ok       ? "ok"
                                                   : "wrong");
  line += std::string(" outcome ") + (o.authenticated ? "authenticated" : "refused");
  if (!o.reason.empty()) {
    line += " reason " + QuotedName(o.reason);
  }
  line += " status " + std::to_string(o.status) + " errorCode " + std::to_string(o.error_code) +
          " detailCode " + std::to_string(o.detail_code) + " veskar " +
          std::to_string(o.veskar_result) + " end " +
          (o.end_code ? std::to_string(*o.end_code) : std::string("none")) + " fetches " +
          std::to_string(o.fetches);
  return line;
}

std::string QuoteForLog(std::string_view text) {
  return QuotedName(text);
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
                  std::span<const uint8_t> token, std::string_view client) noexcept {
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
    return Judge(context, handshake, parsed.authenticate, token, client);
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

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    x = x >= 'a' && x <= 'z' ? static_cast<char>(x - 32) : x;
    y = y >= 'a' && y <= 'z' ? static_cast<char>(y - 32) : y;
    if (x != y) {
      return false;
    }
  }
  return true;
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
