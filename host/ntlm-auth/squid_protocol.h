// The squid-2.5-ntlmssp line protocol of veskar-ntlm-auth, as Squid's NTLM authenticator and
// Dovecot's winbind mechanisms speak it over the helper's standard input and output:
//   YR [NEGOTIATE]   -> TT CHALLENGE           (a bare YR: the helper assumes a NEGOTIATE)
//   KK AUTHENTICATE  -> AF DOMAIN\user | NA reason
//                       (with the key-value answers: OK user="DOMAIN\\user" | ERR message="...")
//   anything else    -> BH reason              (malformed, oversized, KK without YR, failure)
// Tokens are base64. Exactly one answer line per request line. The handshake state lives in the
// process: every YR starts it again, every KK spends it. Every BH answer gets one log line on
// standard error with the answer's reason and nothing of the request line:
//   TIME squid-2.5-ntlmssp outcome bad-token reason "malformed token"
//   TIME squid-2.5-ntlmssp outcome error reason "internal failure"
//
// The protocol knows nothing of NTLMSSP: a TokenSide judges the tokens (the NTLMSSP acceptor in
// the program, a stand-in in tests).
#ifndef VESKAR_HOST_HELPER_SQUID_PROTOCOL_H_
#define VESKAR_HOST_HELPER_SQUID_PROTOCOL_H_

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

namespace host::helper {

struct TokenAnswer {
  enum class Kind {
    kChallenge,      // `token`: the base64 CHALLENGE
    kAuthenticated,  // `user`: DOMAIN\user
    kRefused,        // `reason`: why, for NA
    kBadToken,       // `reason`: not a token of this step
    kError,          // `reason`: an internal failure
  };
  Kind kind = Kind::kBadToken;
  std::string token;
  std::string user;
  std::string reason;
};

class TokenSide {
 public:
  virtual ~TokenSide() = default;
  // Negotiate starts a new handshake with a base64 NEGOTIATE (empty: the client sent none).
  virtual TokenAnswer Negotiate(std::string_view base64) = 0;
  // Authenticate judges a base64 AUTHENTICATE against the handshake's CHALLENGE.
  virtual TokenAnswer Authenticate(std::string_view base64) = 0;
  // Forget drops the handshake (a KK without a challenge, a malformed line).
  virtual void Forget() = 0;
};

enum class AnswerStyle {
  kClassic,   // AF / NA / BH reason
  kKeyValue,  // OK user="..." / ERR message="..." / BH message="..."
};

// The protocol's name, the source of its log lines.
inline constexpr char kProtocolName[] = "squid-2.5-ntlmssp";

// A request line longer than this (without its line end) gets BH; a base64 token of the
// acceptor's largest size fits with room to spare.
inline constexpr size_t kMaxLineSize = 16384;

class SquidNtlmssp {
 public:
  SquidNtlmssp(TokenSide& side, AnswerStyle style) : side_(side), style_(style) {}

  // Answer returns the answer to one request line (given without its '\n'; a trailing '\r' is
  // dropped), without a line end. Never throws: a failure inside is a BH answer.
  std::string Answer(std::string_view line) noexcept;

  // Oversized is the answer to a line longer than kMaxLineSize.
  std::string Oversized() noexcept;

  bool challenged() const { return challenged_; }

 private:
  std::string Broken(std::string_view reason);
  std::string InternalFailure() noexcept;
  // Reply is the answer line to `answer`, logging it when it is a BH.
  std::string Reply(const TokenAnswer& answer);
  std::string Format(const TokenAnswer& answer) const;

  TokenSide& side_;
  AnswerStyle style_;
  bool challenged_ = false;
};

// ServeLines reads request lines from `in` until end of file and writes each answer with its
// line end, flushed at once. A line longer than kMaxLineSize is read to its end and answered
// with BH. It returns 0 at end of input, 1 when an answer could not be written.
int ServeLines(std::FILE* in, std::FILE* out, SquidNtlmssp& protocol);

// OneLine turns any text into one printable line for an answer: control bytes become '?'.
std::string OneLine(std::string_view text);

}  // namespace host::helper

#endif  // VESKAR_HOST_HELPER_SQUID_PROTOCOL_H_
