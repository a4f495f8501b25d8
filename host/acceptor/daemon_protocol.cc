/*
 * Turns the messages between a front end and veskar-authd into byte frames and back. A frame is an
 * eight-byte header (two magic bytes, version, type, 32-bit body length) and then the fields,
 * numbers low byte first and texts behind a 16-bit length. An Encode fills a Writer, whose Finish
 * sets the length; the receiver checks the header with ParseHeader and gives the body to the
 * matching Decode, which takes it apart with a Reader. Fields carry no tags, so both sides must
 * keep the same order and widths.
 */
#include "acceptor/daemon_protocol.h"

#include <algorithm>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace host::acceptor {
namespace {

constexpr uint8_t kMagic0 = 'V';
constexpr uint8_t kMagic1 = 'A';
constexpr size_t kTextCost = 2;  // the 16-bit length before a text

// Join appends the parts into one text (appending: GCC 12 at -O3 on i386 takes a literal put in
// front of a std::string for an overlapping copy, a false -Wrestrict).
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (const std::string_view part : parts) {
    out.append(part);
  }
  return out;
}

constexpr size_t kMaxLoginBody = kTextCost + kExtRecordSize + 4 * (kTextCost + kMaxName) + 1;
// The terms add up the fields Encode writes for an answer; 4 * 4 gathers the veskar result,
// status, error code and detail code. A field added there has to be added here, or ParseHeader
// refuses the largest answers.
constexpr size_t kMaxAnswerBody =
    1 + 1 + 4 + (kTextCost + kMaxText) + 1 + 2 * (kTextCost + kMaxName) + 4 * 4 + 1 + 1 + 4 + 4 +
    kSessionKeySize + 2 + kMaxTraceLines * (kTextCost + kMaxTraceLine) + 8;
constexpr size_t kMaxConcludeBody = 8 + 1 + kTextCost + kMaxText;
constexpr size_t kMaxConcludedBody = 1;
constexpr size_t kMaxInfoBody = kTextCost + kMaxName;

// Writer builds one frame: the header, with its length filled in by Finish, then the body.
class Writer {
 public:
  explicit Writer(MessageType type) {
    out_ = {kMagic0, kMagic1, kProtocolVersion, static_cast<uint8_t>(type), 0, 0, 0, 0};
  }
  void U8(uint8_t v) { out_.push_back(v); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
  void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) {
      out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
  }
  // Keeps the low 16 bits only, so callers must pass at most 65535. 300 (0x012C) goes out as 0x2C,
  // 0x01.
  void U16(size_t v) {
    out_.push_back(static_cast<uint8_t>(v));
    out_.push_back(static_cast<uint8_t>(v >> 8));
  }
  // Cuts a longer text to `max` bytes without telling the caller. The Reader call for the field
  // must allow at least as much, or it would refuse what this wrote.
  void Text(std::string_view text, size_t max) {
    const size_t n = std::min(text.size(), max);
    U16(n);
    out_.insert(out_.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
  }
  void Raw(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
  // Counts the body alone: a ConcludedMessage makes 9 bytes in all, so the length is 1, stored as
  // 1, 0, 0, 0 in bytes 4 to 7. The buffer is moved out, so a Writer can be finished once.
  Frame Finish() {
    const auto length = static_cast<uint32_t>(out_.size() - kHeaderSize);
    for (int i = 0; i < 4; ++i) {
      out_[4 + static_cast<size_t>(i)] = static_cast<uint8_t>(length >> (8 * i));
    }
    return std::move(out_);
  }

 private:
  Frame out_;
};

// Reader takes a body apart; the first failure sticks and names the field.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> body) : body_(body) {}

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // The other reads all end up here. After a failure it returns an empty span and the position
  // stays put, so a decoder can read on through its fields and check at the end.
  std::span<const uint8_t> Take(size_t n, const char* field) {
    if (!ok()) {
      return {};
    }
    // at_ never passes the end, so the subtraction cannot wrap, whereas at_ + n could overflow for
    // a huge n.
    if (body_.size() - at_ < n) {
      error_ = std::string("the body ends inside ") + field;
      return {};
    }
    const std::span<const uint8_t> bytes = body_.subspan(at_, n);
    at_ += n;
    return bytes;
  }
  uint8_t U8(const char* field) {
    const auto b = Take(1, field);
    return b.empty() ? 0 : b[0];
  }
  bool Bool(const char* field) {
    const uint8_t v = U8(field);
    if (v > 1) {
      Fail(std::string(field) + " is neither 0 nor 1");
    }
    return v == 1;
  }
  uint32_t U32(const char* field) {
    const auto b = Take(4, field);
    uint32_t v = 0;
    // An empty span skips the loop, so a failed read gives 0. Bytes 0x2C, 0x01, 0, 0 give 44 + 256
    // = 300.
    for (size_t i = 0; i < b.size(); ++i) {
      v |= static_cast<uint32_t>(b[i]) << (8 * i);
    }
    return v;
  }
  int32_t I32(const char* field) { return static_cast<int32_t>(U32(field)); }
  uint64_t U64(const char* field) {
    const auto b = Take(8, field);
    uint64_t v = 0;
    for (size_t i = 0; i < b.size(); ++i) {
      v |= static_cast<uint64_t>(b[i]) << (8 * i);
    }
    return v;
  }
  size_t U16(const char* field) {
    const auto b = Take(2, field);
    return b.empty() ? 0 : static_cast<size_t>(b[0]) | (static_cast<size_t>(b[1]) << 8);
  }
  size_t Length(const char* field, size_t max) {
    const size_t n = U16(field);
    if (ok() && n > max) {
      Fail(std::string(field) + " is " + std::to_string(n) + " bytes, above " +
           std::to_string(max));
      // Zero, so that a caller that reads on takes no bytes and loops over no lines.
      return 0;
    }
    return n;
  }
  std::string Text(const char* field, size_t max) {
    const size_t n = Length(field, max);
    const auto b = Take(n, field);
    return {b.begin(), b.end()};
  }
  void End() {
    // Leftover bytes are an error: a body with an extra field at its end is refused, not read in
    // part.
    if (ok() && at_ != body_.size()) {
      Fail(std::to_string(body_.size() - at_) + " bytes after the last field");
    }
  }
  void Fail(std::string error) {
    // Later failures can follow from the first, so the first text is kept. An empty text would
    // leave ok() true, so a failure needs a message.
    if (ok()) {
      error_ = std::move(error);
    }
  }

 private:
  std::span<const uint8_t> body_;
  size_t at_ = 0;
  std::string error_;
};

// The last check of each decoder. Until it passes, the message may hold zeros and empty texts from
// failed reads, so it is returned only when the Reader is still ok. `error` may be null.
template <typename T>
std::optional<T> Finish(Reader& in, T message, std::string* error) {
  in.End();
  if (!in.ok()) {
    if (error) {
      *error = in.error();
    }
    return std::nullopt;
  }
  return message;
}

}  // namespace

size_t MaxBody(MessageType type) {
  switch (type) {
    case MessageType::kLogin:
      return kMaxLoginBody;
    case MessageType::kAnswer:
      return kMaxAnswerBody;
    case MessageType::kConclude:
      return kMaxConcludeBody;
    case MessageType::kConcluded:
      return kMaxConcludedBody;
    case MessageType::kInfoRequest:
      return 0;
    case MessageType::kInfo:
      return kMaxInfoBody;
  }
  return 0;
}

std::optional<Header> ParseHeader(std::span<const uint8_t> bytes, std::string* error) {
  auto fail = [error](std::string text) -> std::optional<Header> {
    if (error) {
      *error = std::move(text);
    }
    return std::nullopt;
  };
  if (bytes.size() < kHeaderSize) {
    return fail(Join({"a header is ", std::to_string(kHeaderSize), " bytes, got ",
                      std::to_string(bytes.size())}));
  }
  if (bytes[0] != kMagic0 || bytes[1] != kMagic1) {
    return fail("not a veskar-authd frame (no \"VA\" at its start)");
  }
  // Checked before type and length, whose meaning may depend on the version.
  if (bytes[2] != kProtocolVersion) {
    return fail(Join({"protocol version ", std::to_string(bytes[2]), ", this side speaks ",
                      std::to_string(kProtocolVersion)}));
  }
  const uint8_t type = bytes[3];
  // The range test counts on the enumerators running without gaps from kLogin to kInfo.
  if (type < static_cast<uint8_t>(MessageType::kLogin) ||
      type > static_cast<uint8_t>(MessageType::kInfo)) {
    return fail(Join({"unknown message type ", std::to_string(type)}));
  }
  Header header;
  header.type = static_cast<MessageType>(type);
  // Each byte is widened before the shift: a plain uint8_t would become int, and 0x80 or more
  // shifted by 24 would reach the sign bit.
  header.length = static_cast<uint32_t>(bytes[4]) | (static_cast<uint32_t>(bytes[5]) << 8) |
                  (static_cast<uint32_t>(bytes[6]) << 16) | (static_cast<uint32_t>(bytes[7]) << 24);
  // Client allocates the body by this number, so it is held to the type's limit before any of the
  // body is read.
  if (header.length > MaxBody(header.type)) {
    return fail(Join({"a body of ", std::to_string(header.length), " bytes, above the ",
                      std::to_string(MaxBody(header.type)), " of its type"}));
  }
  return header;
}

Frame Encode(const LoginMessage& message) {
  Writer out(MessageType::kLogin);
  // A record of another size goes out as length 0 with no bytes. DecodeLogin refuses that length,
  // so the login fails at the receiver instead of running on a cut record.
  const bool sized =
      message.record.size() == kPreExtRecordSize || message.record.size() == kExtRecordSize;
  out.U16(sized ? message.record.size() : 0);
  if (sized) {
    out.Raw(message.record);
  }
  out.Text(message.lookup_user, kMaxName);
  out.Text(message.lookup_domain, kMaxName);
  out.Text(message.front_end, kMaxName);
  out.Text(message.client, kMaxName);
  out.Bool(message.trace);
  return out.Finish();
}

Frame Encode(const AnswerMessage& message) {
  Writer out(MessageType::kAnswer);
  out.U8(static_cast<uint8_t>(message.kind));
  // An optional takes a flag and a number, and the number is written as 0 when there is none, so
  // that the fields after it do not shift.
  out.Bool(message.retry_after.has_value());
  out.I32(message.retry_after.value_or(0));
  out.Text(message.error, kMaxText);
  out.Bool(message.found);
  out.Text(message.account_user, kMaxName);
  out.Text(message.account_domain, kMaxName);
  out.I32(message.veskar_result);
  out.Bool(message.replied);
  out.I32(message.status);
  out.I32(message.error_code);
  out.I32(message.detail_code);
  out.Bool(message.end_code.has_value());
  out.I32(message.end_code.value_or(0));
  out.I32(message.fetches);
  // No length goes before the key: the reader takes kSessionKeySize bytes, so the array must be
  // exactly that long.
  out.Raw(message.session_key.array());
  const size_t lines = std::min(message.trace_lines.size(), kMaxTraceLines);
  out.U16(lines);
  for (size_t i = 0; i < lines; ++i) {
    out.Text(message.trace_lines[i], kMaxTraceLine);
  }
  out.U64(message.ticket);
  return out.Finish();
}

Frame Encode(const ConcludeMessage& message) {
  Writer out(MessageType::kConclude);
  out.U64(message.ticket);
  out.Bool(message.authenticated);
  out.Text(message.reason, kMaxText);
  return out.Finish();
}

Frame Encode(const ConcludedMessage& message) {
  Writer out(MessageType::kConcluded);
  out.Bool(message.known);
  return out.Finish();
}

Frame Encode(const InfoMessage& message) {
  Writer out(MessageType::kInfo);
  out.Text(message.domain, kMaxName);
  return out.Finish();
}

Frame EncodeInfoRequest() {
  // A header alone: its length stays 0, the one size MaxBody allows for this type.
  return Writer(MessageType::kInfoRequest).Finish();
}

std::optional<LoginMessage> DecodeLogin(std::span<const uint8_t> body, std::string* error) {
  Reader in(body);
  LoginMessage m;
  const size_t size = in.Length("record", kExtRecordSize);
  // Being within the limit is not enough: just the two record sizes pass. After Fail, the Take
  // below returns nothing and the remaining reads fall through to Finish.
  if (in.ok() && size != kPreExtRecordSize && size != kExtRecordSize) {
    in.Fail(Join({"a record of ", std::to_string(size), " bytes, neither ",
                  std::to_string(kPreExtRecordSize), " nor ", std::to_string(kExtRecordSize)}));
  }
  const auto record = in.Take(size, "record");
  m.record.assign(record.begin(), record.end());
  m.lookup_user = in.Text("lookup user", kMaxName);
  m.lookup_domain = in.Text("lookup domain", kMaxName);
  m.front_end = in.Text("front end", kMaxName);
  m.client = in.Text("client", kMaxName);
  m.trace = in.Bool("trace");
  return Finish(in, std::move(m), error);
}

std::optional<AnswerMessage> DecodeAnswer(std::span<const uint8_t> body, std::string* error) {
  Reader in(body);
  AnswerMessage m;
  const uint8_t kind = in.U8("kind");
  // Relies on kUnavailable being the last enumerator; a kind added after it would be refused here.
  if (in.ok() && kind > static_cast<uint8_t>(AnswerMessage::Kind::kUnavailable)) {
    in.Fail(Join({"unknown answer kind ", std::to_string(kind)}));
  }
  m.kind = static_cast<AnswerMessage::Kind>(kind);
  const bool has_retry = in.Bool("retry-after flag");
  const int32_t retry = in.I32("retry-after");
  if (has_retry) {
    m.retry_after = retry;
  }
  m.error = in.Text("error", kMaxText);
  m.found = in.Bool("found");
  m.account_user = in.Text("account user", kMaxName);
  m.account_domain = in.Text("account domain", kMaxName);
  m.veskar_result = in.I32("veskar result");
  m.replied = in.Bool("replied");
  m.status = in.I32("status");
  m.error_code = in.I32("errorCode");
  m.detail_code = in.I32("detailCode");
  const bool has_end = in.Bool("end code flag");
  const int32_t end = in.I32("end code");
  if (has_end) {
    m.end_code = end;
  }
  m.fetches = in.I32("fetches");
  const auto key = in.Take(kSessionKeySize, "session key");
  std::copy(key.begin(), key.end(), m.session_key.begin());
  const size_t lines = in.Length("trace line count", kMaxTraceLines);
  // Stops at the first failure; otherwise a body that ends early would still add an empty line for
  // each one announced.
  for (size_t i = 0; i < lines && in.ok(); ++i) {
    m.trace_lines.push_back(in.Text("trace line", kMaxTraceLine));
  }
  m.ticket = in.U64("ticket");
  return Finish(in, std::move(m), error);
}

std::optional<ConcludeMessage> DecodeConclude(std::span<const uint8_t> body, std::string* error) {
  Reader in(body);
  ConcludeMessage m;
  m.ticket = in.U64("ticket");
  m.authenticated = in.Bool("authenticated");
  m.reason = in.Text("reason", kMaxText);
  return Finish(in, std::move(m), error);
}

std::optional<ConcludedMessage> DecodeConcluded(std::span<const uint8_t> body, std::string* error) {
  Reader in(body);
  ConcludedMessage m;
  m.known = in.Bool("known");
  return Finish(in, m, error);
}

std::optional<InfoMessage> DecodeInfo(std::span<const uint8_t> body, std::string* error) {
  Reader in(body);
  InfoMessage m;
  m.domain = in.Text("domain", kMaxName);
  return Finish(in, std::move(m), error);
}

}  // namespace host::acceptor
