#include "ntlm-auth/squid_protocol.h"

#include <exception>

#include "acceptor/acceptor.h"
#include "base/log.h"
#include "wipe.h"

namespace host::helper {

namespace {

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

// KeyValue quotes a value for Squid's key=value answers: backslash and quote escaped.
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

// LogBroken writes the log line of a BH answer: its reason only, never the request's bytes.
void LogBroken(bool error, std::string_view reason) {
  log::Line(kProtocolName, std::string(error ? "outcome error" : "outcome bad-token") + " reason " +
                               ntlmssp::QuoteForLog(reason));
}

}  // namespace

std::string OneLine(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out += (u < 0x20 || u == 0x7f) ? '?' : c;
  }
  return out;
}

std::string SquidNtlmssp::Broken(std::string_view reason) {
  challenged_ = false;
  side_.Forget();
  TokenAnswer answer;
  answer.kind = TokenAnswer::Kind::kBadToken;
  answer.reason = reason;
  return Reply(answer);
}

std::string SquidNtlmssp::InternalFailure() noexcept {
  challenged_ = false;
  log::Line(kProtocolName, "outcome error reason \"internal failure\"");
  try {
    return "BH internal failure";
  } catch (const std::exception&) {
    return "BH";  // no memory for the reason: two bytes fit in the string itself
  }
}

std::string SquidNtlmssp::Reply(const TokenAnswer& answer) {
  std::string line = Format(answer);  // first: a failure here is logged once, as an internal one
  if (answer.kind == TokenAnswer::Kind::kBadToken || answer.kind == TokenAnswer::Kind::kError) {
    LogBroken(answer.kind == TokenAnswer::Kind::kError, answer.reason);
  }
  return line;
}

std::string SquidNtlmssp::Format(const TokenAnswer& answer) const {
  const bool kv = style_ == AnswerStyle::kKeyValue;
  switch (answer.kind) {
    case TokenAnswer::Kind::kChallenge:
      return "TT " + answer.token;
    case TokenAnswer::Kind::kAuthenticated:
      return kv ? "OK " + KeyValue("user", answer.user) : "AF " + OneLine(answer.user);
    case TokenAnswer::Kind::kRefused:
      return kv ? "ERR " + KeyValue("message", answer.reason) : "NA " + OneLine(answer.reason);
    case TokenAnswer::Kind::kBadToken:
    case TokenAnswer::Kind::kError:
      break;
  }
  return kv ? "BH " + KeyValue("message", answer.reason) : "BH " + OneLine(answer.reason);
}

std::string SquidNtlmssp::Answer(std::string_view line) noexcept {
  try {
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.size() > kMaxLineSize) {
      return Oversized();
    }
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
      const TokenAnswer answer = side_.Negotiate(token);
      if (answer.kind != TokenAnswer::Kind::kChallenge) {
        side_.Forget();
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
      challenged_ = false;  // one AUTHENTICATE per CHALLENGE, whatever the outcome
      TokenAnswer answer = side_.Authenticate(token);
      if (answer.kind == TokenAnswer::Kind::kChallenge) {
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

std::string SquidNtlmssp::Oversized() noexcept {
  try {
    return Broken("request line too long");
  } catch (const std::exception&) {
    return InternalFailure();
  }
}

int ServeLines(std::FILE* in, std::FILE* out, SquidNtlmssp& protocol) {
  std::string line;
  line.reserve(kMaxLineSize + 2);
  bool oversized = false;
  bool any = false;
  for (;;) {
    const int c = std::getc(in);
    if (c != EOF && c != '\n') {
      any = true;
      if (line.size() <= kMaxLineSize) {
        line += static_cast<char>(c);
      } else {
        oversized = true;  // read on to the line end, keep nothing more
      }
      continue;
    }
    if (c == EOF && !any) {
      return 0;
    }
    std::string answer = oversized ? protocol.Oversized() : protocol.Answer(line);
    answer += '\n';
    if (std::fputs(answer.c_str(), out) < 0 || std::fflush(out) != 0) {
      return 1;
    }
    SecureWipe(line.data(), line.size());  // a KK line carries the client's responses
    line.clear();
    oversized = false;
    any = false;
    if (c == EOF) {
      return 0;
    }
  }
}

}  // namespace host::helper
