// The YR/KK line protocols of veskar-ntlm-auth, as Squid's NTLM and Negotiate authenticators and
// Dovecot's winbind mechanisms speak them over the helper's standard input and output.
//
// squid-2.5-ntlmssp (NTLMSSP tokens):
//   YR [NEGOTIATE]   -> TT CHALLENGE           (a bare YR: the helper assumes a NEGOTIATE)
//   KK AUTHENTICATE  -> AF DOMAIN\user | NA reason
//                       (with the key-value answers: OK user="DOMAIN\\user" | ERR message="...")
// gss-spnego (SPNEGO tokens, NTLMSSP inside; a raw NTLMSSP token is taken too):
//   YR NegTokenInit  -> TT NegTokenResp *      (the '*' fills the third field Dovecot reads)
//   KK NegTokenResp  -> TT NegTokenResp * | AF NegTokenResp DOMAIN\user | NA NegTokenResp reason
//                       (key-value: OK token=... user="..." | ERR token=... message="...";
//                       '*' stands for a token when there is none)
// Both:
//   anything else    -> BH reason              (malformed, oversized, KK without YR, failure)
// Tokens are base64. Exactly one answer line per request line. The handshake state lives in the
// process: every YR starts it again; a KK answered other than TT ends it. BH answers are logged on
// standard error with the answer's reason and nothing of the request line, at most one line per
// burst and a summary (see BrokenLog):
//   TIME squid-2.5-ntlmssp outcome bad-token reason "malformed token"
//   TIME squid-2.5-ntlmssp outcome bad-token repeated 4711 errors 0 last-reason "malformed token"
//
// The protocol knows nothing of NTLMSSP or SPNEGO: a TokenSide judges the tokens (the acceptor in
// the program, a stand-in in tests).
#ifndef VESKAR_HOST_HELPER_SQUID_PROTOCOL_H_
#define VESKAR_HOST_HELPER_SQUID_PROTOCOL_H_

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace host::helper {

struct TokenAnswer {
  enum class Kind {
    kChallenge,      // `token`: the base64 token that continues the handshake (CHALLENGE)
    kAuthenticated,  // `user`: DOMAIN\user; `token`: the final token (gss-spnego), may be empty
    kRefused,        // `reason`: why, for NA; `token`: the final token (gss-spnego), may be empty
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
  // Negotiate starts a new handshake with a base64 token (empty: the client sent none).
  virtual TokenAnswer Negotiate(std::string_view base64) = 0;
  // Authenticate carries the next base64 token of the handshake (an AUTHENTICATE, or in
  // gss-spnego any NegTokenResp).
  virtual TokenAnswer Authenticate(std::string_view base64) = 0;
  // Forget drops the handshake (a KK without a challenge, a malformed line).
  virtual void Forget() = 0;
};

enum class AnswerStyle {
  kClassic,   // AF / NA / BH reason
  kKeyValue,  // OK user="..." / ERR message="..." / BH message="..."
};

enum class Dialect {
  kNtlmssp,    // squid-2.5-ntlmssp: a KK ends the handshake; answers carry no token but TT's
  kGssSpnego,  // gss-spnego: a KK may continue it (TT); AF and NA carry the final token
};

// The protocols' names, the sources of their log lines.
inline constexpr char kProtocolName[] = "squid-2.5-ntlmssp";
inline constexpr char kGssSpnegoName[] = "gss-spnego";

// A request line longer than this (without its line end) gets BH; a base64 token of the
// acceptor's largest size fits with room to spare.
inline constexpr size_t kMaxLineSize = 16384;

using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// BrokenLog writes the log lines of BH answers so that a flood of malformed lines cannot flood
// the log. A burst is a run of BH answers each less than kBurstGap after the one before (other
// answers between them do not end it). Its first BH is logged with its reason; the rest are
// counted, and one summary line gives their number (internal errors among them) and the last
// reason, every kBurstGap while the burst lasts and once when it ends: at the first line after
// the gap, or at the end of input. So a burst of any size writes at most 2 + duration/kBurstGap
// lines.
class BrokenLog {
 public:
  static constexpr std::chrono::seconds kBurstGap{10};

  BrokenLog(std::string source, SteadyClock clock)
      : source_(std::move(source)), clock_(std::move(clock)) {}
  BrokenLog(const BrokenLog&) = delete;
  BrokenLog& operator=(const BrokenLog&) = delete;
  ~BrokenLog() { Flush(); }

  // Broken logs (or counts) one BH answer with its reason.
  void Broken(bool error, std::string_view reason) noexcept;
  // Tick ends a burst that has been quiet for kBurstGap (call it for every request line).
  void Tick() noexcept;
  // Flush writes the pending summary, if any, and ends the burst.
  void Flush() noexcept;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  void Summarize() noexcept;

  std::string source_;
  SteadyClock clock_;
  bool in_burst_ = false;
  TimePoint last_broken_{};
  TimePoint last_line_{};  // the last line written for the burst
  size_t counted_ = 0;     // BH answers since that line
  size_t errors_ = 0;      // of which internal errors
  std::string last_reason_;
};

// LineProtocol answers request lines; ServeLines feeds it.
class LineProtocol {
 public:
  virtual ~LineProtocol() = default;
  // Answer returns the answer to one request line (given without its '\n'; a trailing '\r' is
  // dropped), without a line end. Never throws: a failure inside is a BH answer.
  virtual std::string Answer(std::string_view line) noexcept = 0;
  // Oversized is the answer to a line longer than kMaxLineSize.
  virtual std::string Oversized() noexcept = 0;
  // Finish is called at the end of input (the BH log's pending summary).
  virtual void Finish() noexcept {}
};

// TokenProtocol is the YR/KK protocol of either dialect.
class TokenProtocol : public LineProtocol {
 public:
  TokenProtocol(TokenSide& side, AnswerStyle style, Dialect dialect = Dialect::kNtlmssp,
                SteadyClock clock = std::chrono::steady_clock::now)
      : side_(side),
        style_(style),
        dialect_(dialect),
        log_(dialect == Dialect::kNtlmssp ? kProtocolName : kGssSpnegoName, std::move(clock)) {}

  std::string Answer(std::string_view line) noexcept override;
  std::string Oversized() noexcept override;
  void Finish() noexcept override { log_.Flush(); }

  bool challenged() const { return challenged_; }

 private:
  std::string Broken(std::string_view reason);
  std::string InternalFailure() noexcept;
  // Reply is the answer line to `answer`, logging it when it is a BH.
  std::string Reply(const TokenAnswer& answer);
  std::string Format(const TokenAnswer& answer) const;

  TokenSide& side_;
  AnswerStyle style_;
  Dialect dialect_;
  BrokenLog log_;
  bool challenged_ = false;
};

// ServeLines reads request lines from `in` until end of file and writes each answer with its
// line end, flushed at once. A line longer than kMaxLineSize is read to its end and answered
// with BH. Each line is wiped once answered. It returns 0 at end of input, 1 when an answer could
// not be written.
int ServeLines(std::FILE* in, std::FILE* out, LineProtocol& protocol);

// TrimLine drops a request line's trailing '\r'; false when the rest is longer than kMaxLineSize.
bool TrimLine(std::string_view* line);

// OneLine turns any text into one printable line for an answer: control bytes become '?'.
std::string OneLine(std::string_view text);

// KeyValue quotes a value for Squid's key=value answers: backslash and quote escaped.
std::string KeyValue(std::string_view key, std::string_view value);

}  // namespace host::helper

#endif  // VESKAR_HOST_HELPER_SQUID_PROTOCOL_H_
