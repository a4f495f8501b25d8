// The daemon's wire codec: frames built by hand from the layout (not by the encoder) decode to
// their fields; every bound and every malformed header or body is refused with a reason; what the
// encoder writes, the decoder reads back.
#include "acceptor/daemon_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host::acceptor {
namespace {

using Bytes = std::vector<uint8_t>;

// Builds frames and bodies byte by byte with small little-endian writers, so the decoders are held
// to a layout that does not depend on the encoder. Login bodies come from one builder, which the
// refusal cases then cut, extend or alter. Answers and conclude messages take the other path: they
// are encoded, the header is skipped, and the body decoders read the rest. A refused input yields
// an empty result, and most refusals are also matched against part of the error text.
void Put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
// The length prefix counts bytes and has no terminator after the text: "User" becomes 04 00 55 73
// 65 72.
void PutText(Bytes& b, const std::string& s) {
  Put16(b, s.size());
  b.insert(b.end(), s.begin(), s.end());
}
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
}

// The field order here is the wire order. The record size is a parameter so that a test can also
// build a body whose prefix and record agree on an unacceptable size. The trace flag must stay
// last, because a refusal case reaches it through back().
Bytes LoginBody(size_t record_size) {
  Bytes b;
  Put16(b, record_size);
  for (size_t i = 0; i < record_size; ++i) {
    b.push_back(static_cast<uint8_t>(i));
  }
  PutText(b, "User");
  PutText(b, "Domain");
  PutText(b, "ntlm-auth");
  PutText(b, "[::1]:80");
  b.push_back(1);
  return b;
}

TEST(AuthdProtocol, DecodesAHandBuiltLogin) {
  std::string error;
  const auto m = DecodeLogin(LoginBody(kExtRecordSize), &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(m->record.size(), kExtRecordSize);
  // The pattern repeats every 256 bytes, so byte 1000 holds 1000 - 3 * 256 = 232; a record copied
  // from a shifted offset would show another value.
  EXPECT_EQ(m->record[1000], static_cast<uint8_t>(1000));
  EXPECT_EQ(m->lookup_user, "User");
  EXPECT_EQ(m->lookup_domain, "Domain");
  EXPECT_EQ(m->front_end, "ntlm-auth");
  EXPECT_EQ(m->client, "[::1]:80");
  EXPECT_TRUE(m->trace);
  // The encoder writes the same body behind a header.
  const Frame frame = Encode(*m);
  const Bytes body = LoginBody(kExtRecordSize);
  ASSERT_EQ(frame.size(), kHeaderSize + body.size());
  EXPECT_TRUE(std::equal(body.begin(), body.end(), frame.begin() + kHeaderSize));
  EXPECT_EQ(Bytes(frame.begin(), frame.begin() + 4), (Bytes{'V', 'A', 1, 1}));
  // Only the low two bytes of the four-byte length are compared, which is enough while the body
  // stays below 65536 bytes.
  EXPECT_EQ(frame[4] | (frame[5] << 8), static_cast<int>(body.size()));
}

TEST(AuthdProtocol, RefusesMalformedLogins) {
  struct Case {
    const char* name;
    Bytes body;
    const char* error;
  };
  Bytes trailing = LoginBody(kPreExtRecordSize);
  trailing.push_back(0);
  Bytes bad_flag = LoginBody(kPreExtRecordSize);
  bad_flag.back() = 2;
  Bytes long_name;
  Put16(long_name, kPreExtRecordSize);
  // The record is zero-filled and the name's prefix of 1025 has no bytes behind it. The expected
  // error names the limit, so the limit has to be checked before the remaining body size.
  long_name.resize(2 + kPreExtRecordSize);
  Put16(long_name, kMaxName + 1);
  const Bytes full = LoginBody(kExtRecordSize);
  const std::vector<Case> cases = {
      {"record size", LoginBody(100), "a record of 100 bytes"},
      {"truncated", Bytes(full.begin(), full.end() - 3), "the body ends inside"},
      {"trailing", trailing, "1 bytes after the last field"},
      {"flag", bad_flag, "trace is neither 0 nor 1"},
      {"long name", long_name, "lookup user is 1025 bytes, above 1024"},
      {"empty", {}, "the body ends inside record"},
  };
  for (const Case& c : cases) {
    // A fresh string for each case keeps an earlier message from satisfying a later match.
    std::string error;
    EXPECT_FALSE(DecodeLogin(c.body, &error)) << c.name;
    EXPECT_THAT(error, testing::HasSubstr(c.error)) << c.name;
  }
}

TEST(AuthdProtocol, ChecksTheHeaderBeforeTheBody) {
  struct Case {
    Bytes header;
    const char* error;
  };
  Bytes too_long = {'V', 'A', 1, 3};
  Put32(too_long, static_cast<uint32_t>(MaxBody(MessageType::kConclude) + 1));
  // No body follows this header: the largest 32-bit length has to be refused from the eight header
  // bytes alone.
  Bytes huge = {'V', 'A', 1, 2};
  Put32(huge, 0xffffffffu);
  const std::vector<Case> cases = {
      {{'V', 'A', 1}, "a header is 8 bytes, got 3"},
      {{'X', 'A', 1, 1, 0, 0, 0, 0}, "not a veskar-authd frame"},
      {{'V', 'A', 2, 1, 0, 0, 0, 0}, "protocol version 2, this side speaks 1"},
      {{'V', 'A', 1, 0, 0, 0, 0, 0}, "unknown message type 0"},
      {{'V', 'A', 1, 7, 0, 0, 0, 0}, "unknown message type 7"},
      {{'V', 'A', 1, 5, 1, 0, 0, 0}, "a body of 1 bytes, above the 0 of its type"},
      {too_long, "above the"},
      {huge, "a body of 4294967295 bytes"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(ParseHeader(c.header, &error));
    EXPECT_THAT(error, testing::HasSubstr(c.error));
  }
  std::string error;
  const auto ok = ParseHeader(Bytes{'V', 'A', 1, 4, 1, 0, 0, 0}, &error);
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(ok->type, MessageType::kConcluded);
  EXPECT_EQ(ok->length, 1u);
}

TEST(AuthdProtocol, AnswersRoundTripAndStayWithinTheirBound) {
  AnswerMessage a;
  a.kind = AnswerMessage::Kind::kThrottled;
  a.retry_after = 17;
  a.error = std::string(kMaxText + 5, 'e');
  a.found = true;
  // The cut counts bytes, not characters: in UTF-8 "Jürgen" takes 7, so 7 + 1024 bytes are cut to
  // 1024, leaving 1017 of the filler.
  a.account_user = "Jürgen" + std::string(kMaxName, 'n');
  a.account_domain = std::string(kMaxName + 1, 'd');
  a.veskar_result = -1642;
  a.status = 6;
  a.error_code = 222;
  a.detail_code = -5042;
  a.end_code = -1;
  a.fetches = 2;
  a.session_key.fill(0xab);
  a.trace_lines.assign(kMaxTraceLines + 10, std::string(kMaxTraceLine + 10, 'x'));
  a.ticket = 0x0102030405060708ULL;
  const Frame frame = Encode(a);
  std::string error;
  const auto header = ParseHeader(frame, &error);
  ASSERT_TRUE(header) << error;  // cut to the bounds: the largest answer still parses
  // Equality, not just an upper bound: with each text and the trace lines over their limits, the
  // encoded body must be exactly as large as MaxBody allows. A field added to the encoder but not
  // to MaxBody would break this.
  EXPECT_EQ(header->length, MaxBody(MessageType::kAnswer));
  const auto b = DecodeAnswer(std::span(frame).subspan(kHeaderSize), &error);
  ASSERT_TRUE(b) << error;
  EXPECT_EQ(b->kind, a.kind);
  EXPECT_EQ(b->retry_after, 17);
  EXPECT_EQ(b->account_user, ("Jürgen" + std::string(kMaxName, 'n')).substr(0, kMaxName));
  EXPECT_EQ(b->error.size(), kMaxText);
  EXPECT_EQ(b->detail_code, -5042);
  EXPECT_EQ(b->end_code, -1);
  EXPECT_EQ(b->session_key.array(), a.session_key.array());
  EXPECT_EQ(b->trace_lines.size(), kMaxTraceLines);
  EXPECT_EQ(b->trace_lines[0].size(), kMaxTraceLine);
  EXPECT_EQ(b->ticket, a.ticket);
  // The optional fields left unset must come back as absent, not as zero.
  AnswerMessage none;
  none.kind = AnswerMessage::Kind::kRan;
  const Frame plain = Encode(none);
  const auto c = DecodeAnswer(std::span(plain).subspan(kHeaderSize), &error);
  ASSERT_TRUE(c) << error;
  EXPECT_FALSE(c->retry_after);
  EXPECT_FALSE(c->end_code);
}

TEST(AuthdProtocol, ConcludeRoundTripsAndRefusesUnknownKinds) {
  const ConcludeMessage m{42, false, "wrong mechListMIC"};
  const Frame frame = Encode(m);
  std::string error;
  const auto back = DecodeConclude(std::span(frame).subspan(kHeaderSize), &error);
  ASSERT_TRUE(back) << error;
  EXPECT_EQ(back->ticket, 42u);
  EXPECT_FALSE(back->authenticated);
  EXPECT_EQ(back->reason, "wrong mechListMIC");
  EXPECT_FALSE(DecodeConcluded(Bytes{2}, &error));
  // Parentheses matter: this is one byte of value 9, while braces would make two bytes, 1 and 9.
  Bytes answer(1, 9);
  EXPECT_FALSE(DecodeAnswer(answer, &error));
  EXPECT_THAT(error, testing::HasSubstr("unknown answer kind 9"));
}

}  // namespace
}  // namespace host::acceptor
