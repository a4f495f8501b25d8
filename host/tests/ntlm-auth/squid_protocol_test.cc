// The squid-2.5-ntlmssp line protocol over a stand-in token side: one answer per line, the
// handshake state of the process, and BH for everything malformed.
#include "ntlm-auth/squid_protocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ntlm-auth/basic_protocol.h"

namespace host::helper {
namespace {

// A stand-in: "TlRMTVNTUAAB" (NEGOTIATE) challenges, "R09PRA==" authenticates, "QkFE" is
// refused, "RVJS" is an internal failure, "VEhST1c=" throws, anything else is a bad token.
class FakeSide : public TokenSide {
 public:
  // An empty token is what a bare "YR" passes on, and it is challenged just like a NEGOTIATE.
  TokenAnswer Negotiate(std::string_view base64) override {
    ++negotiates;
    TokenAnswer a;
    if (base64.empty() || base64 == "TlRMTVNTUAAB") {
      a.kind = TokenAnswer::Kind::kChallenge;
      a.token = "Q0hBTExFTkdF";
    } else {
      // Only the reason is set. The kind keeps its default, which the protocol answers with BH.
      a.reason = "not a NEGOTIATE";
    }
    return a;
  }
  TokenAnswer Authenticate(std::string_view base64) override {
    ++authenticates;
    TokenAnswer a;
    if (base64 == "R09PRA==") {
      a.kind = TokenAnswer::Kind::kAuthenticated;
      // The backslash and the quotes show the escaping: the classic style writes the name as it
      // is, the key-value style puts a backslash before each of them.
      a.user = "Domain\\User \"q\"";
    } else if (base64 == "QkFE") {
      a.kind = TokenAnswer::Kind::kRefused;
      a.reason = "NT_STATUS_LOGON_FAILURE";
    } else if (base64 == "TlRMTVNTUAAB") {
      // A NEGOTIATE arriving where an AUTHENTICATE is due gets a challenge. The protocol decides
      // what that means: the NTLMSSP dialect answers BH, while gss-spnego passes it on as another
      // TT.
      a.kind = TokenAnswer::Kind::kChallenge;
      a.token = "Q0hBTExFTkdF";
    } else if (base64 == "RVJS") {
      a.kind = TokenAnswer::Kind::kError;
      a.reason = "internal failure";
    } else if (base64 == "VEhST1c=") {
      // Throws so that the tests can see the protocol turn an exception into "BH internal failure"
      // and go on with the next line.
      throw std::runtime_error("the side failed");
    } else {
      a.reason = "not an AUTHENTICATE";
    }
    return a;
  }
  void Forget() override { ++forgets; }
  int negotiates = 0;
  int authenticates = 0;
  int forgets = 0;
};

// A conversation of one process: answers[i] belongs to lines[i], and the lines share one protocol
// object, so earlier lines decide what later ones get.
struct Exchange {
  const char* name;
  AnswerStyle style;
  std::vector<std::string> lines;
  std::vector<std::string> answers;
};
void PrintTo(const Exchange& e, std::ostream* os) {
  *os << e.name;
}

// A clock that moves a minute on at every reading.
SteadyClock MinuteClock() {
  // The time point is held by a shared pointer because a std::function may be copied. All copies
  // then advance the same clock.
  auto now = std::make_shared<std::chrono::steady_clock::time_point>();
  return [now] {
    *now += std::chrono::minutes(1);
    return *now;
  };
}

class SquidExchange : public ::testing::TestWithParam<Exchange> {};

TEST_P(SquidExchange, AnswersEachLine) {
  const Exchange& e = GetParam();
  FakeSide side;
  TokenProtocol protocol(side, e.style);
  // The loop indexes both lists by the number of lines, so a table row with a missing answer must
  // stop here.
  ASSERT_EQ(e.lines.size(), e.answers.size());
  for (size_t i = 0; i < e.lines.size(); ++i) {
    EXPECT_EQ(protocol.Answer(e.lines[i]), e.answers[i]) << "line " << i << ": " << e.lines[i];
  }
}

// The reason a BH answer carries, in either style.
std::string BhReason(const std::string& answer) {
  const std::string key_value = "BH message=\"";
  if (answer.starts_with(key_value) && answer.ends_with("\"")) {
    // Cuts the 12 characters of the prefix and the closing quote. For BH message="internal
    // failure", 29 characters long, that leaves 29 - 12 - 1 = 16, the reason itself. Escapes
    // within it are not undone.
    return answer.substr(key_value.size(), answer.size() - key_value.size() - 1);
  }
  // The classic style has just "BH " before the reason, three characters.
  return answer.substr(3);
}

// Whether text is a UTC time to the millisecond, as in "2026-12-24T01:07:50.630Z".
bool HasTimeShape(std::string_view text) {
  // A 'd' stands for any digit and the other characters for themselves. Only the shape is checked,
  // so a month of 99 would pass.
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
  // Equal sizes are needed before the loop, which reads text at each index of the shape.
  if (text.size() != kShape.size()) {
    return false;
  }
  for (size_t i = 0; i < kShape.size(); ++i) {
    const bool ok = kShape[i] == 'd' ? text[i] >= '0' && text[i] <= '9' : text[i] == kShape[i];
    if (!ok) {
      return false;
    }
  }
  return true;
}

// Every BH answer writes one log line with its reason, and nothing of the request line; no other
// answer of the stand-in writes one.
TEST_P(SquidExchange, LogsEachBhWithItsReason) {
  // The same conversations as above run again here, with stderr captured around each single
  // answer, so that a log line can be tied to the request that caused it.
  const Exchange& e = GetParam();
  FakeSide side;
  // A clock a minute further on at every reading: each BH answer is a burst of its own.
  TokenProtocol protocol(side, e.style, Dialect::kNtlmssp, MinuteClock());
  for (const std::string& line : e.lines) {
    ::testing::internal::CaptureStderr();
    const std::string answer = protocol.Answer(line);
    const std::string log = ::testing::internal::GetCapturedStderr();
    // Both styles begin this answer with the same two letters, so one test serves for both.
    if (!answer.starts_with("BH")) {
      EXPECT_EQ(log, "") << line;
      continue;
    }
    const std::string reason = BhReason(answer);
    std::string want = " squid-2.5-ntlmssp outcome ";
    // The expected outcome follows from the reason: an internal failure is logged as an error, the
    // other reasons as a bad token.
    want += reason == "internal failure" ? "error" : "bad-token";
    want += " reason \"";
    want += reason;
    want += "\"\n";
    // TIME (2026-12-24T01:07:50.630Z), then the line.
    const size_t time_size = 24;
    // This must stop the test when there is no log line, because substr below throws when it
    // starts past the end of the string.
    ASSERT_GT(log.size(), time_size) << line << " -> " << answer << ": no log line";
    EXPECT_TRUE(HasTimeShape(log.substr(0, time_size))) << log;
    EXPECT_EQ(log.substr(time_size), want) << line << " -> " << answer;
    // Takes off the command and its blank, so "PW secret" leaves "secret", which must not appear
    // in the log. Lines of three characters or fewer leave nothing, and they are skipped because a
    // search for an empty string always succeeds.
    const std::string request = line.size() > 3 ? line.substr(3) : "";
    if (!request.empty()) {
      EXPECT_EQ(log.find(request), std::string::npos) << "the request's bytes in the log: " << log;
    }
  }
}

// The challenge token of FakeSide in a TT answer, as both styles write it for NTLMSSP.
const std::string kTT = "TT Q0hBTExFTkdF";

// A KK uses up the challenge whatever comes of it: after a refusal, an error or an exception, the
// next KK needs a new YR. A bad YR or an unknown command drops the challenge too. In "malformed"
// no YR succeeds, so its KK lines show that a missing or malformed token is reported ahead of the
// missing YR. The line with a NUL byte is built with its length of 5, as the literal would
// otherwise end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SquidExchange,
    ::testing::Values(Exchange{"squid_with_negotiate",
                               AnswerStyle::kClassic,
                               {"YR TlRMTVNTUAAB", "KK R09PRA=="},
                               {kTT, "AF Domain\\User \"q\""}},
                      Exchange{"bare_yr",
                               AnswerStyle::kClassic,
                               {"YR", "KK QkFE"},
                               {kTT, "NA NT_STATUS_LOGON_FAILURE"}},
                      Exchange{"crlf",
                               AnswerStyle::kClassic,
                               {"YR\r", "KK R09PRA==\r"},
                               {kTT, "AF Domain\\User \"q\""}},
                      Exchange{"key_value",
                               AnswerStyle::kKeyValue,
                               {"YR", "KK R09PRA==", "YR", "KK QkFE", "KK QkFE"},
                               {kTT, "OK user=\"Domain\\\\User \\\"q\\\"\"", kTT,
                                "ERR message=\"NT_STATUS_LOGON_FAILURE\"",
                                "BH message=\"KK without a preceding YR\""}},
                      Exchange{"kk_without_yr",
                               AnswerStyle::kClassic,
                               {"KK R09PRA==", "YR", "KK R09PRA=="},
                               {"BH KK without a preceding YR", kTT, "AF Domain\\User \"q\""}},
                      Exchange{"kk_spends_the_challenge",
                               AnswerStyle::kClassic,
                               {"YR", "KK QkFE", "KK R09PRA=="},
                               {kTT, "NA NT_STATUS_LOGON_FAILURE", "BH KK without a preceding YR"}},
                      Exchange{"yr_restarts",
                               AnswerStyle::kClassic,
                               {"YR", "YR TlRMTVNTUAAB", "KK R09PRA=="},
                               {kTT, kTT, "AF Domain\\User \"q\""}},
                      Exchange{"bad_negotiate_resets",
                               AnswerStyle::kClassic,
                               {"YR", "YR QkFE", "KK R09PRA=="},
                               {kTT, "BH not a NEGOTIATE", "BH KK without a preceding YR"}},
                      Exchange{"negotiate_in_kk",
                               AnswerStyle::kClassic,
                               {"YR", "KK TlRMTVNTUAAB", "KK R09PRA=="},
                               {kTT, "BH KK carried a NEGOTIATE", "BH KK without a preceding YR"}},
                      Exchange{"malformed",
                               AnswerStyle::kClassic,
                               {"", "YRX", "YR  TlRM", "YR TlRM TlRM", "KK", "KK ",
                                "KK R09P RA==", "kk R09PRA==", "PW secret",
                                std::string("YR \0\x01", 5), "KK \xff\xfe"},
                               {"BH unknown request", "BH malformed request", "BH malformed token",
                                "BH malformed token", "BH KK without a token", "BH malformed token",
                                "BH malformed token", "BH unknown request", "BH unknown request",
                                "BH malformed token", "BH malformed token"}},
                      Exchange{"failures",
                               AnswerStyle::kClassic,
                               {"YR", "KK RVJS", "KK R09PRA==", "YR",
                                "KK VEhST1c=", "KK R09PRA==", "YR", "KK R09PRA=="},
                               {kTT, "BH internal failure", "BH KK without a preceding YR", kTT,
                                "BH internal failure", "BH KK without a preceding YR", kTT,
                                "AF Domain\\User \"q\""}},
                      Exchange{"malformed_forgets_the_challenge",
                               AnswerStyle::kClassic,
                               {"YR", "XX", "KK R09PRA=="},
                               {kTT, "BH unknown request", "BH KK without a preceding YR"}}),
    [](const ::testing::TestParamInfo<Exchange>& param_info) {
      // Becomes part of the test's name, so the names in the table must be unique and hold only
      // letters, digits and underscores.
      return std::string(param_info.param.name);
    });

// gss-spnego: the same YR/KK lines, a KK that continues the exchange (TT), and AF and NA with
// the final token in the second field ('*' when there is none), as Dovecot reads them.
class SpnegoSide : public FakeSide {
 public:
  TokenAnswer Authenticate(std::string_view base64) override {
    TokenAnswer a = FakeSide::Authenticate(base64);
    // Only a success gets a final token. A refusal leaves it empty, which the protocol writes as
    // '*'.
    if (a.kind == TokenAnswer::Kind::kAuthenticated) {
      a.token = "RklOQUw=";
    }
    return a;
  }
};

TEST(GssSpnego, AnswersCarryTheToken) {
  struct Case {
    AnswerStyle style;
    std::vector<std::string> lines;
    std::vector<std::string> answers;
  };
  // In this dialect the classic style ends a challenge with a '*' field; the key-value case below
  // expects the plain form.
  const std::string tt = kTT + " *";
  // The first case has a KK answered with TT, after which the exchange is still open and the next
  // KK completes it. The third shows a difference from NTLMSSP: a bare YR is refused here, so the
  // KK after it has no challenge to answer.
  const Case cases[] = {
      {AnswerStyle::kClassic,
       {"YR TlRMTVNTUAAB", "KK TlRMTVNTUAAB", "KK R09PRA=="},
       {tt, tt, "AF RklOQUw= Domain\\User \"q\""}},
      {AnswerStyle::kClassic,
       {"YR TlRMTVNTUAAB", "KK QkFE", "KK QkFE"},
       {tt, "NA * NT_STATUS_LOGON_FAILURE", "BH KK without a preceding YR"}},
      {AnswerStyle::kClassic,
       {"YR", "KK R09PRA==", "YR QkFE", "KK R09PRA=="},
       {"BH YR without a token", "BH KK without a preceding YR", "BH not a NEGOTIATE",
        "BH KK without a preceding YR"}},
      {AnswerStyle::kKeyValue,
       {"YR TlRMTVNTUAAB", "KK R09PRA==", "YR TlRMTVNTUAAB", "KK QkFE"},
       {kTT, "OK token=RklOQUw= user=\"Domain\\\\User \\\"q\\\"\"", kTT,
        "ERR token=* message=\"NT_STATUS_LOGON_FAILURE\""}},
  };
  for (const Case& c : cases) {
    // Each case gets its own side and protocol, so no open exchange carries over from the case
    // before.
    SpnegoSide side;
    TokenProtocol protocol(side, c.style, Dialect::kGssSpnego);
    ASSERT_EQ(c.lines.size(), c.answers.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
      EXPECT_EQ(protocol.Answer(c.lines[i]), c.answers[i]) << "line " << i << ": " << c.lines[i];
    }
  }
}

// A clock the test moves.
struct ManualClock {
  // Shared with the functions that Get hands out, so Advance also moves the time seen by a
  // protocol that already holds its clock.
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>();
  SteadyClock Get() const {
    // Captures a copy of the pointer, not this object, so the function stays valid even when the
    // ManualClock is gone.
    return [now = now] { return *now; };
  }
  void Advance(std::chrono::seconds by) const { *now += by; }
};

std::vector<std::string> LogLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    // The time takes 24 characters and the blank after it one, so the text starts at start + 25
    // and is 25 shorter than the line.
    lines.push_back(text.substr(start + 25, end - start - 25));  // without TIME and its blank
    start = end + 1;
  }
  return lines;
}

// The BH log of a burst: its first BH with the reason, then at most one summary per gap, and one
// at its end (the first line after a quiet gap, or the end of input).
TEST(BrokenLog, OneSummaryPerBurst) {
  const ManualClock clock;
  FakeSide side;
  TokenProtocol protocol(side, AnswerStyle::kClassic, Dialect::kNtlmssp, clock.Get());
  ::testing::internal::CaptureStderr();
  // The clock stands still, so these 1000 BH answers form one burst. Only the first is logged at
  // once, with its reason; the other 999 wait to be counted in a summary.
  for (int i = 0; i < 1000; ++i) {
    EXPECT_EQ(protocol.Answer(i % 2 == 0 ? "XX" : "KK"),
              i % 2 == 0 ? "BH unknown request" : "BH KK without a token");
  }
  // Five seconds are shorter than the gap of ten, so the burst is still open.
  clock.Advance(std::chrono::seconds(5));
  EXPECT_EQ(protocol.Answer("YR"), kTT);  // a good answer inside the burst ends nothing
  // Joins the same burst and brings the waiting count from 999 to 1000, the number in the summary.
  // It also supplies the last reason.
  EXPECT_EQ(protocol.Answer("PW"), "BH unknown request");
  // More than the gap passes without a BH, so the next line closes the burst, even though that
  // line is a good one.
  clock.Advance(std::chrono::seconds(11));
  EXPECT_EQ(protocol.Answer("YR"), kTT);  // quiet for the gap: the burst's summary
  // As the earlier burst is closed, this BH is logged by itself, as an error. The summary that
  // follows it counts only the one repeat after it, hence "repeated 1 errors 0".
  EXPECT_EQ(protocol.Answer("KK RVJS"), "BH internal failure");  // a new burst
  EXPECT_EQ(protocol.Answer("XX"), "BH unknown request");
  // Stands for the end of input: the repeat still waiting would otherwise never be written.
  protocol.Finish();
  EXPECT_EQ(LogLines(::testing::internal::GetCapturedStderr()),
            (std::vector<std::string>{
                "squid-2.5-ntlmssp outcome bad-token reason \"unknown request\"",
                "squid-2.5-ntlmssp outcome bad-token repeated 1000 errors 0 last-reason "
                "\"unknown request\"",
                "squid-2.5-ntlmssp outcome error reason \"internal failure\"",
                "squid-2.5-ntlmssp outcome bad-token repeated 1 errors 0 last-reason "
                "\"unknown request\""}));
}

TEST(BrokenLog, ALongBurstIsSummedUpEveryGap) {
  const ManualClock clock;
  FakeSide side;
  TokenProtocol protocol(side, AnswerStyle::kClassic, Dialect::kGssSpnego, clock.Get());
  ::testing::internal::CaptureStderr();
  // 35 rounds of 100 answers make 3500. The clock moves only one second between rounds, so there
  // is no quiet gap and the burst lasts until Finish.
  for (int second = 0; second < 35; ++second) {
    for (int i = 0; i < 100; ++i) {
      EXPECT_EQ(protocol.Answer("KK RVJS"), "BH KK without a preceding YR");
    }
    clock.Advance(std::chrono::seconds(1));
  }
  protocol.Finish();
  const std::vector<std::string> lines = LogLines(::testing::internal::GetCapturedStderr());
  // The first BH, summaries at 10, 20 and 30 s, and the rest at the end: 3,500 in five lines.
  ASSERT_EQ(lines.size(), 5U);
  EXPECT_EQ(lines[0], "gss-spnego outcome bad-token reason \"KK without a preceding YR\"");
  // Starts at one for the first BH, which has a line of its own and is in no summary.
  size_t counted = 1;
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string prefix = "gss-spnego outcome bad-token repeated ";
    ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
    // stoul reads the digits after the prefix and stops at the blank behind them. The sum shows
    // that no answer is lost or counted twice between summaries.
    counted += std::stoul(lines[i].substr(prefix.size()));
  }
  EXPECT_EQ(counted, 3500U);
}

// squid-2.5-basic over a stand-in check: the fields URL-decoded as Squid encodes them, the
// answers, BH for what Squid never sends.
class FakeCheck : public PasswordCheck {
 public:
  TokenAnswer Check(std::string_view user, std::string_view password) override {
    // Records the fields as they arrive, before judging them, so a test can see both the decoding
    // and whether the check was called at all.
    seen.emplace_back(std::string(user) + "|" + std::string(password));
    TokenAnswer a;
    // Compared byte for byte with the decoded password, so %C3%A4 has to become the two UTF-8
    // bytes of "ä".
    if (password == "Pässwörd" || password == "a b") {
      a.kind = TokenAnswer::Kind::kAuthenticated;
    } else if (password == "fail") {
      a.kind = TokenAnswer::Kind::kError;
      a.reason = "no challenge";
    } else {
      a.kind = TokenAnswer::Kind::kRefused;
      a.reason = "NT_STATUS_LOGON_FAILURE";
    }
    return a;
  }
  std::vector<std::string> seen;
};

TEST(Basic, DecodesAndAnswers) {
  struct Case {
    const char* line;
    const char* answer;
    const char* seen;  // what the check was given; nullptr: not called
  };
  // The line is split at its blanks before the escapes are decoded: in "a%20b" the blank belongs
  // to the password, and decoding first would cut it to "a". Fields after the password are
  // ignored, and a final carriage return is dropped. A percent sign needs two hex digits after it,
  // so "%2", "%g0" and a lone "%" are malformed, and the check is not called for them.
  const Case cases[] = {
      {"J%C3%BCrgen P%C3%A4ssw%C3%B6rd", "OK", "Jürgen|Pässwörd"},
      {"Domain%5CUser a%20b\r", "OK", "Domain\\User|a b"},
      {"User@Domain wrong extra=1 more", "ERR", "User@Domain|wrong"},
      {"User fail", "BH no challenge", "User|fail"},
      {"User%2 x", "BH malformed escape", nullptr},
      {"User x%g0", "BH malformed escape", nullptr},
      {"User x%", "BH malformed escape", nullptr},
      {"User", "BH malformed request", nullptr},
      {" x", "BH malformed request", nullptr},
      {"", "BH malformed request", nullptr},
  };
  for (const Case& c : cases) {
    // A new check for each case keeps `seen` to the calls of that one line.
    FakeCheck check;
    BasicProtocol protocol(check, AnswerStyle::kClassic);
    EXPECT_EQ(protocol.Answer(c.line), c.answer) << c.line;
    EXPECT_EQ(check.seen, c.seen ? std::vector<std::string>{c.seen} : std::vector<std::string>{})
        << c.line;
  }
  FakeCheck check;
  BasicProtocol kv(check, AnswerStyle::kKeyValue);
  EXPECT_EQ(kv.Answer("User wrong"), "ERR message=\"NT_STATUS_LOGON_FAILURE\"");
  EXPECT_EQ(kv.Answer("User"), "BH message=\"malformed request\"");
  // One byte over the limit is enough to be refused.
  EXPECT_EQ(kv.Answer(std::string(kMaxLineSize + 1, 'x')), "BH message=\"request line too long\"");
}

// ServeLines over real streams: one flushed answer per line, oversized lines skipped to their
// end, a last line without '\n' answered, end of input ends it with 0.
TEST(ServeLines, OneAnswerPerLine) {
  // Over the limit even without its "KK ", so the line has to be skipped up to its newline and
  // must give one answer, not several.
  const std::string big(kMaxLineSize + 10, 'A');
  // With "KK " in front the line is exactly kMaxLineSize long. The carriage return after it would
  // make it one byte more, so the answer "not an AUTHENTICATE" shows that the return does not
  // count against the limit.
  const std::string fits(kMaxLineSize - 3, 'A');
  // Seven lines for seven answers. The KK after the oversized line finds no challenge, so a line
  // that is too long drops the one the first YR set up. The last line has no newline and is
  // answered all the same.
  const std::string input =
      "YR\n" + std::string("KK ") + big + "\nKK R09PRA==\nYR\nKK " + fits + "\r\nYR\nKK R09PRA==";
  // fmemopen takes a pointer to writable memory, but in mode "r" the stream only reads, so the
  // const string is not changed.
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  ASSERT_NE(in, nullptr);
  char* out_buffer = nullptr;
  size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buffer, &out_size);
  ASSERT_NE(out, nullptr);
  FakeSide side;
  TokenProtocol protocol(side, AnswerStyle::kClassic);
  EXPECT_EQ(ServeLines(in, out, protocol), 0);
  (void)std::fclose(in);
  (void)std::fclose(out);
  // The buffer and size of open_memstream are settled only by a flush or close, so they are read
  // after fclose. The buffer then belongs to the caller, who frees it.
  const std::string got(out_buffer, out_size);
  free(out_buffer);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
  EXPECT_EQ(got, kTT + "\nBH request line too long\nBH KK without a preceding YR\n" + kTT +
                     "\nBH not an AUTHENTICATE\n" + kTT + "\nAF Domain\\User \"q\"\n");
}

// Reading the new temporary file meets the end of input at once. The result is 0 as after a normal
// run, with no byte written and no call to the token side.
TEST(ServeLines, EmptyInputEndsAtOnce) {
  std::FILE* in = std::tmpfile();
  ASSERT_NE(in, nullptr);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  FakeSide side;
  TokenProtocol protocol(side, AnswerStyle::kClassic);
  EXPECT_EQ(ServeLines(in, out, protocol), 0);
  EXPECT_EQ(std::ftell(out), 0);
  (void)std::fclose(in);
  (void)std::fclose(out);
  EXPECT_EQ(side.negotiates, 0);
}

}  // namespace
}  // namespace host::helper
