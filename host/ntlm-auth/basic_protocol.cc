#include "ntlm-auth/basic_protocol.h"

#include <openssl/rand.h>

#include <cstring>
#include <exception>

#include "base/log.h"
#include "base/secret.h"
#include "base/text.h"
#include "ntlm-auth/acceptor_side.h"
#include "ntlm_client.h"
#include "wipe.h"

namespace host::helper {
namespace {

namespace ns = ntlmssp;

uint16_t Load16(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint16_t>(p[at] | (p[at + 1] << 8));
}

uint32_t Load32(std::span<const uint8_t> p, size_t at) {
  return static_cast<uint32_t>(p[at]) | (static_cast<uint32_t>(p[at + 1]) << 8) |
         (static_cast<uint32_t>(p[at + 2]) << 16) | (static_cast<uint32_t>(p[at + 3]) << 24);
}

void Put16(Bytes& out, size_t at, size_t value) {
  out[at] = static_cast<uint8_t>(value & 0xff);
  out[at + 1] = static_cast<uint8_t>((value >> 8) & 0xff);
}

void Put32(Bytes& out, size_t at, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    out[at + i] = static_cast<uint8_t>((value >> (8 * i)) & 0xff);
  }
}

// TimestampOf reads MsvAvTimestamp from a CHALLENGE's target information, which the NTLMv2 blob
// carries (MS-NLMP 3.1.5.1.2); 0 when there is none (a CHALLENGE without target information).
uint64_t TimestampOf(std::span<const uint8_t> target_info) {
  constexpr uint16_t kMsvAvTimestamp = 7;
  size_t at = 0;
  while (at + 4 <= target_info.size()) {
    const uint16_t id = Load16(target_info, at);
    const size_t size = Load16(target_info, at + 2);
    if (id == 0 || at + 4 + size > target_info.size()) {
      break;
    }
    if (id == kMsvAvTimestamp && size == 8) {
      return static_cast<uint64_t>(Load32(target_info, at + 4)) |
             (static_cast<uint64_t>(Load32(target_info, at + 8)) << 32);
    }
    at += 4 + size;
  }
  return 0;
}

// Wiped clears a string or vector of secrets that another module hands out (the independent
// client's responses, a decoded password) when it goes out of scope.
template <typename T>
struct Wiped {
  T value;
  Wiped() = default;
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
  ~Wiped() {
    if (!value.empty()) {
      SecureWipe(value.data(), value.size() * sizeof(value[0]));
    }
  }
};

// The fixed part of an AUTHENTICATE up to its NegotiateFlags, and where its fields sit.
constexpr size_t kAuthenticateHeader = 64;
constexpr size_t kLmFields = 12;
constexpr size_t kNtFields = 20;
constexpr size_t kDomainFields = 28;
constexpr size_t kUserFields = 36;
constexpr size_t kWorkstationFields = 44;
constexpr size_t kSessionKeyFields = 52;
constexpr size_t kFlagsAt = 60;

// CHALLENGE_MESSAGE offsets (MS-NLMP 2.2.1.2).
constexpr size_t kChallengeFlagsAt = 20;
constexpr size_t kServerChallengeAt = 24;
constexpr size_t kTargetInfoFields = 40;
constexpr size_t kChallengeHeader = 48;

}  // namespace

std::optional<Bytes> BuildNtlmV2Authenticate(std::span<const uint8_t> challenge,
                                             std::u16string_view user, std::u16string_view domain,
                                             std::u16string_view password) {
  if (challenge.size() < kChallengeHeader) {
    return std::nullopt;
  }
  const uint32_t challenge_flags = Load32(challenge, kChallengeFlagsAt);
  ntlm_client::Challenge server_challenge{};
  std::memcpy(server_challenge.data(), challenge.data() + kServerChallengeAt, 8);
  const size_t info_size = Load16(challenge, kTargetInfoFields);
  const size_t info_at = Load32(challenge, kTargetInfoFields + 4);
  if (info_at > challenge.size() || info_size > challenge.size() - info_at) {
    return std::nullopt;
  }
  const ntlm_client::Bytes target_info(
      challenge.begin() + static_cast<ptrdiff_t>(info_at),
      challenge.begin() + static_cast<ptrdiff_t>(info_at + info_size));
  ntlm_client::Challenge client_challenge{};
  if (RAND_bytes(client_challenge.data(), static_cast<int>(client_challenge.size())) != 1) {
    return std::nullopt;
  }
  SecretArray<16> nt_hash;
  SecretArray<16> v2_hash;
  nt_hash.array() = ntlm_client::NtHashUtf16(password);
  v2_hash.array() = ntlm_client::NtowfV2(nt_hash.array(), user, domain);
  const ntlm_client::Bytes blob =
      ntlm_client::NtlmV2Blob(TimestampOf(target_info), client_challenge, target_info);
  Wiped<ntlm_client::Bytes> nt;
  nt.value = ntlm_client::NtlmV2Response(v2_hash.array(), server_challenge, blob);
  const ntlm_client::Bytes domain_bytes = ntlm_client::Utf16Le(domain);
  const ntlm_client::Bytes user_bytes = ntlm_client::Utf16Le(user);

  Bytes token(kAuthenticateHeader, 0);
  std::memcpy(token.data(), "NTLMSSP", 8);
  Put32(token, 8, ns::kAuthenticateType);
  auto append = [&token](size_t fields, std::span<const uint8_t> payload) {
    Put16(token, fields, payload.size());
    Put16(token, fields + 2, payload.size());
    Put32(token, fields + 4, static_cast<uint32_t>(token.size()));
    token.insert(token.end(), payload.begin(), payload.end());
  };
  append(kDomainFields, domain_bytes);
  append(kUserFields, user_bytes);
  append(kWorkstationFields, {});
  append(kNtFields, nt.value);
  append(kLmFields, {});
  append(kSessionKeyFields, {});
  // Unicode names; NTLM with extended session security and target information as granted; no
  // key exchange, signing or sealing: the session ends with the check.
  constexpr uint32_t kAsked = ns::kNegotiateUnicode | ns::kNegotiateNtlm |
                              ns::kNegotiateExtendedSessionSecurity | ns::kNegotiateTargetInfo |
                              ns::kNegotiate128;
  Put32(token, kFlagsAt, (challenge_flags & kAsked) | ns::kNegotiateUnicode);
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
  if (!user16 || !domain16 || !password_ok) {
    answer.kind = TokenAnswer::Kind::kRefused;
    answer.reason = "NT_STATUS_LOGON_FAILURE";
    log::Line(kBasicName, "outcome refused reason \"a name or the password is not UTF-8\"");
    return answer;
  }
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
  if (judged.kind != ns::AcceptStep::Kind::kDone) {
    answer.kind = TokenAnswer::Kind::kError;
    answer.reason = judged.error.empty() ? std::string("not judged") : judged.error;
    return answer;
  }
  return Judged(context_, kBasicName, judged.outcome, log_successes_);
}

bool UrlDecode(std::string_view field, Secret* out) {
  out->clear();
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '%') {
      out->push_back(field[i]);
      continue;
    }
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
    if (blank == std::string_view::npos || blank == 0) {
      return Broken(false, "malformed request");
    }
    std::string_view password_field = line.substr(blank + 1);
    password_field = password_field.substr(0, password_field.find(' '));  // key_extras follow
    Secret user;
    Secret password;
    if (!UrlDecode(line.substr(0, blank), &user) || !UrlDecode(password_field, &password)) {
      return Broken(false, "malformed escape");
    }
    const TokenAnswer answer = check_.Check(user.view(), password.view());
    if (answer.kind == TokenAnswer::Kind::kError) {
      log_.Broken(true, answer.reason);
    }
    return Format(answer);
  } catch (const std::exception&) {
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
