// The squid-2.5-basic line protocol of veskar-ntlm-auth, as Squid's Basic authenticator speaks it
// (without concurrency) over the helper's standard input and output:
//   user password    -> OK | ERR               (each field URL-encoded, as Squid sends them;
//                                              further fields, Squid's key_extras, are ignored)
//   anything else    -> BH reason              (no password field, a broken %-escape, oversized)
// With the key-value answers a refusal is ERR message="reason". Names and passwords are UTF-8.
//
// The password is never compared here: a PasswordCheck proves it to the host's NTLMSSP acceptor
// with an NTLMv2 response over the acceptor's own fresh challenge, and the method judges that
// response as it judges any other, so the method stays the one verifier. The request line, the
// decoded password and everything derived from it are wiped once the line is answered.
#ifndef VESKAR_HOST_HELPER_BASIC_PROTOCOL_H_
#define VESKAR_HOST_HELPER_BASIC_PROTOCOL_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "acceptor/acceptor.h"
#include "base/secret.h"
#include "ntlm-auth/squid_protocol.h"

namespace host::helper {

inline constexpr char kBasicName[] = "squid-2.5-basic";

class PasswordCheck {
 public:
  virtual ~PasswordCheck() = default;
  // Check judges a user name (DOMAIN\user and user@domain split as everywhere) and its password,
  // both UTF-8: kAuthenticated, kRefused with a reason, or kError.
  virtual TokenAnswer Check(std::string_view user, std::string_view password) = 0;
};

// AcceptorPasswordCheck runs one NTLMSSP handshake with the acceptor: the helper's bare
// NEGOTIATE, the acceptor's CHALLENGE, and an AUTHENTICATE carrying the NTLMv2 response of the
// password (computed by the independent NTLM client) to that CHALLENGE. The acceptor looks the
// user up, runs the method and writes the login's log line (refusals; successes when asked).
class AcceptorPasswordCheck : public PasswordCheck {
 public:
  AcceptorPasswordCheck(const ntlmssp::AcceptorContext& context, bool log_successes)
      : context_(context), log_successes_(log_successes) {}
  TokenAnswer Check(std::string_view user, std::string_view password) override;

 private:
  const ntlmssp::AcceptorContext& context_;
  bool log_successes_;
};

// BuildNtlmV2Authenticate is the AUTHENTICATE of a client that knows `password`, answering
// `challenge` (a CHALLENGE_MESSAGE as the acceptor builds it) with an NTLMv2 response, no LM
// response and Unicode names; nullopt when the CHALLENGE cannot be read. The password's copies and
// hashes are wiped before it returns; the caller wipes the token.
std::optional<Bytes> BuildNtlmV2Authenticate(std::span<const uint8_t> challenge,
                                             std::u16string_view user, std::u16string_view domain,
                                             std::u16string_view password);

// UrlDecode undoes Squid's URL encoding of a field (%XX; every other byte as it is) into `out`
// (whose blocks are wiped when released, so that a password leaves no copy behind); false for a
// broken escape.
bool UrlDecode(std::string_view field, Secret* out);

class BasicProtocol : public LineProtocol {
 public:
  BasicProtocol(PasswordCheck& check, AnswerStyle style,
                SteadyClock clock = std::chrono::steady_clock::now)
      : check_(check), style_(style), log_(kBasicName, std::move(clock)) {}

  std::string Answer(std::string_view line) noexcept override;
  std::string Oversized() noexcept override;
  void Finish() noexcept override { log_.Flush(); }

 private:
  std::string Broken(bool error, std::string_view reason);
  std::string Format(const TokenAnswer& answer) const;

  PasswordCheck& check_;
  AnswerStyle style_;
  BrokenLog log_;
};

}  // namespace host::helper

#endif  // VESKAR_HOST_HELPER_BASIC_PROTOCOL_H_
