/*
 * Reads requests line by line, answers each with one line, and keeps the YR and KK steps of a
 * handshake in order. ServeLines collects a line and passes it to Answer, which calls the
 * TokenSide and turns its TokenAnswer into text through Reply and Format. challenged_ carries the
 * state between lines: a KK is passed on only while a challenge is open. Broken requests also go
 * to BrokenLog, which folds a burst of them into a few log lines.
 */
#include "ntlm-auth/squid_protocol.h"

#include <exception>
#include <utility>

#include "acceptor/acceptor.h"
#include "base/log.h"
#include "wipe.h"

namespace host::helper {

namespace {

// Checks the alphabet only, so "a=b=" passes and the real decoding is left to the side. Since
// empty text fails, "YR " with a trailing space is a malformed token, while a bare "YR" skips this
// check.
bool IsBase64Text(std::string_view text) {
  if (text.empty()) {
    return false;
  }
  for (char c : text) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                    c == '+' || c == '/' || c == '=';
    if (!ok) {
      return false;
    }
  }
  return true;
}

}  // namespace

// The value a"b with key user becomes user="a\"b". OneLine runs first, so a line break in the
// value cannot end the answer early.
std::string KeyValue(std::string_view key, std::string_view value) {
  std::string out(key);
  out += "=\"";
  for (char c : OneLine(value)) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

void BrokenLog::Broken(bool error, std::string_view reason) noexcept {
  try {
    const TimePoint now = clock_();
    // Must run before last_broken_ is updated, or the gap would always be zero and a burst would
    // never end here.
    if (in_burst_ && now - last_broken_ >= kBurstGap) {
      Flush();
    }
    last_broken_ = now;
    if (!in_burst_) {
      in_burst_ = true;
      last_line_ = now;
      log::Line(source_, std::string(error ? "outcome error" : "outcome bad-token") + " reason " +
                             ntlmssp::QuoteForLog(reason));
      return;
    }
    ++counted_;
    errors_ += error ? 1 : 0;
    last_reason_.assign(reason);
    if (now - last_line_ >= kBurstGap) {
      Summarize();
      last_line_ = now;
    }
  } catch (const std::exception&) {
    log::Line(source_, "outcome error reason \"internal failure\"");
  }
}

// Answer calls this on every line, so a burst that has gone quiet is summed up by the next
// request, even a good one.
void BrokenLog::Tick() noexcept {
  if (in_burst_ && clock_() - last_broken_ >= kBurstGap) {
    Flush();
  }
}

void BrokenLog::Flush() noexcept {
  Summarize();
  in_burst_ = false;
}

// Leaves in_burst_ alone so that Broken can report in mid-burst. The counters are reset even when
// logging throws, so no failure is counted twice.
void BrokenLog::Summarize() noexcept {
  if (counted_ == 0) {
    return;
  }
  try {
    log::Line(source_, "outcome bad-token repeated " + std::to_string(counted_) + " errors " +
                           std::to_string(errors_) + " last-reason " +
                           ntlmssp::QuoteForLog(last_reason_));
  } catch (const std::exception&) {
    log::Line(source_, "outcome error reason \"internal failure\"");
  }
  counted_ = 0;
  errors_ = 0;
}

// The size is judged after the '\r' is gone, so a CRLF client gets the same kMaxLineSize as an LF
// one.
bool TrimLine(std::string_view* line) {
  if (!line->empty() && line->back() == '\r') {
    line->remove_suffix(1);
  }
  return line->size() <= kMaxLineSize;
}

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and turn into
    // '?', which would spoil UTF-8 names.
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

// Ends the handshake as well as answering, so a KK after any broken request needs a new YR first.
std::string TokenProtocol::Broken(std::string_view reason) {
  challenged_ = false;
  side_.Forget();
  TokenAnswer answer;
  answer.kind = TokenAnswer::Kind::kBadToken;
  answer.reason = reason;
  return Reply(answer);
}

std::string TokenProtocol::InternalFailure() noexcept {
  challenged_ = false;
  log_.Broken(true, "internal failure");
  try {
    return "BH internal failure";
  } catch (const std::exception&) {
    return "BH";  // no memory for the reason: two bytes fit in the string itself
  }
}

std::string TokenProtocol::Reply(const TokenAnswer& answer) {
  std::string line = Format(answer);  // first: a failure here is logged once, as an internal one
  if (answer.kind == TokenAnswer::Kind::kBadToken || answer.kind == TokenAnswer::Kind::kError) {
    log_.Broken(answer.kind == TokenAnswer::Kind::kError, answer.reason);
  }
  return line;
}

// For user bob and no token, gss-spnego gives "AF * bob" or, in key-value style, OK token=*
// user="bob"; the other dialect leaves the token field out.
std::string TokenProtocol::Format(const TokenAnswer& answer) const {
  const bool kv = style_ == AnswerStyle::kKeyValue;
  const bool spnego = dialect_ == Dialect::kGssSpnego;
  // gss-spnego's answers carry a token field; '*' when there is none.
  const std::string token = answer.token.empty() ? std::string("*") : OneLine(answer.token);
  switch (answer.kind) {
    case TokenAnswer::Kind::kChallenge:
      return spnego && !kv ? "TT " + token + " *" : "TT " + answer.token;
    case TokenAnswer::Kind::kAuthenticated:
      if (kv) {
        return spnego ? "OK token=" + token + " " + KeyValue("user", answer.user)
                      : "OK " + KeyValue("user", answer.user);
      }
      return spnego ? "AF " + token + " " + OneLine(answer.user) : "AF " + OneLine(answer.user);
    case TokenAnswer::Kind::kRefused:
      if (kv) {
        return spnego ? "ERR token=" + token + " " + KeyValue("message", answer.reason)
                      : "ERR " + KeyValue("message", answer.reason);
      }
      return spnego ? "NA " + token + " " + OneLine(answer.reason) : "NA " + OneLine(answer.reason);
    case TokenAnswer::Kind::kBadToken:
    case TokenAnswer::Kind::kError:
      break;
  }
  return kv ? "BH " + KeyValue("message", answer.reason) : "BH " + OneLine(answer.reason);
}

std::string TokenProtocol::Answer(std::string_view line) noexcept {
  try {
    log_.Tick();
    if (!TrimLine(&line)) {
      return Oversized();
    }
    // substr stops at the end of a short line, so an empty line or a lone "Y" falls through to
    // "unknown request".
    const std::string_view command = line.substr(0, 2);
    std::string_view token;
    if (line.size() > 2) {
      if (line[2] != ' ') {
        return Broken("malformed request");
      }
      token = line.substr(3);
      if (!IsBase64Text(token)) {
        return Broken("malformed token");
      }
    }
    if (command == "YR") {
      challenged_ = false;
      // Only gss-spnego needs a token here; in the other dialect an empty one goes on to
      // Negotiate.
      if (token.empty() && dialect_ == Dialect::kGssSpnego) {
        return Broken("YR without a token");
      }
      const TokenAnswer answer = side_.Negotiate(token);
      if (answer.kind != TokenAnswer::Kind::kChallenge) {
        side_.Forget();  // a refusal or an error ends the handshake
        return Reply(answer);
      }
      challenged_ = true;
      return Reply(answer);
    }
    if (command == "KK") {
      if (token.empty()) {
        return Broken("KK without a token");
      }
      if (!challenged_) {
        return Broken("KK without a preceding YR");
      }
      challenged_ =
          false;  // squid-2.5-ntlmssp: one AUTHENTICATE per CHALLENGE, whatever the outcome
      TokenAnswer answer = side_.Authenticate(token);
      // A challenge in answer to KK is a further round only in gss-spnego. Elsewhere the kind is
      // rewritten so that Reply logs it and prints BH, not TT.
      if (answer.kind == TokenAnswer::Kind::kChallenge) {
        if (dialect_ == Dialect::kGssSpnego) {
          challenged_ = true;  // the SPNEGO exchange goes on
          return Reply(answer);
        }
        side_.Forget();
        answer.kind = TokenAnswer::Kind::kBadToken;
        answer.reason = "KK carried a NEGOTIATE";
      }
      return Reply(answer);
    }
    return Broken("unknown request");
  } catch (const std::exception&) {
    return InternalFailure();
  }
}

std::string TokenProtocol::Oversized() noexcept {
  try {
    return Broken("request line too long");
  } catch (const std::exception&) {
    return InternalFailure();
  }
}

int ServeLines(std::FILE* in, std::FILE* out, LineProtocol& protocol) {
  std::string line;
  // Room for the longest line kept, so that growing it does not reallocate and leave request bytes
  // in freed memory that the wipe below cannot reach.
  line.reserve(kMaxLineSize + 2);
  bool oversized = false;
  bool any = false;
  for (;;) {
    const int c = std::getc(in);
    if (c != EOF && c != '\n') {
      any = true;
      // Keeps up to kMaxLineSize + 1 bytes: the extra one may be a '\r' that TrimLine removes, and
      // otherwise makes it report the line as too long.
      if (line.size() <= kMaxLineSize) {
        line += static_cast<char>(c);
      } else {
        oversized = true;  // read on to the line end, keep nothing more
      }
      continue;
    }
    // End of input right after a line end. If bytes came before it, the unfinished line is still
    // answered below, and then the loop ends.
    if (c == EOF && !any) {
      protocol.Finish();
      return 0;
    }
    std::string answer = oversized ? protocol.Oversized() : protocol.Answer(line);
    answer += '\n';
    // Flushed after each answer, because a client that waits for its reply before sending more
    // would otherwise hang on a buffered line.
    if (std::fputs(answer.c_str(), out) < 0 || std::fflush(out) != 0) {
      return 1;
    }
    SecureWipe(line.data(), line.size());  // a KK line carries responses, a Basic one a password
    line.clear();
    oversized = false;
    any = false;
    if (c == EOF) {
      protocol.Finish();
      return 0;
    }
  }
}

}  // namespace host::helper
