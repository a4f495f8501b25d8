// The squid-2.5-ntlmssp line protocol over a stand-in token side: one answer per line, the
// handshake state of the process, and BH for everything malformed.
#include "ntlm-auth/squid_protocol.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace host::helper {
namespace {

// A stand-in: "TlRMTVNTUAAB" (NEGOTIATE) challenges, "R09PRA==" authenticates, "QkFE" is
// refused, "RVJS" is an internal failure, "VEhST1c=" throws, anything else is a bad token.
class FakeSide : public TokenSide {
 public:
  TokenAnswer Negotiate(std::string_view base64) override {
    ++negotiates;
    TokenAnswer a;
    if (base64.empty() || base64 == "TlRMTVNTUAAB") {
      a.kind = TokenAnswer::Kind::kChallenge;
      a.token = "Q0hBTExFTkdF";
    } else {
      a.reason = "not a NEGOTIATE";
    }
    return a;
  }
  TokenAnswer Authenticate(std::string_view base64) override {
    ++authenticates;
    TokenAnswer a;
    if (base64 == "R09PRA==") {
      a.kind = TokenAnswer::Kind::kAuthenticated;
      a.user = "Domain\\User \"q\"";
    } else if (base64 == "QkFE") {
      a.kind = TokenAnswer::Kind::kRefused;
      a.reason = "NT_STATUS_LOGON_FAILURE";
    } else if (base64 == "TlRMTVNTUAAB") {
      a.kind = TokenAnswer::Kind::kChallenge;
      a.token = "Q0hBTExFTkdF";
    } else if (base64 == "RVJS") {
      a.kind = TokenAnswer::Kind::kError;
      a.reason = "internal failure";
    } else if (base64 == "VEhST1c=") {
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

struct Exchange {
  const char* name;
  AnswerStyle style;
  std::vector<std::string> lines;
  std::vector<std::string> answers;
};
void PrintTo(const Exchange& e, std::ostream* os) {
  *os << e.name;
}

class SquidExchange : public ::testing::TestWithParam<Exchange> {};

TEST_P(SquidExchange, AnswersEachLine) {
  const Exchange& e = GetParam();
  FakeSide side;
  SquidNtlmssp protocol(side, e.style);
  ASSERT_EQ(e.lines.size(), e.answers.size());
  for (size_t i = 0; i < e.lines.size(); ++i) {
    EXPECT_EQ(protocol.Answer(e.lines[i]), e.answers[i]) << "line " << i << ": " << e.lines[i];
  }
}

// The reason a BH answer carries, in either style.
std::string BhReason(const std::string& answer) {
  const std::string key_value = "BH message=\"";
  if (answer.starts_with(key_value) && answer.ends_with("\"")) {
    return answer.substr(key_value.size(), answer.size() - key_value.size() - 1);
  }
  return answer.substr(3);
}

// Whether text is a UTC time to the millisecond, as in "2026-12-24T01:07:50.630Z".
bool HasTimeShape(std::string_view text) {
  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd.dddZ";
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
  const Exchange& e = GetParam();
  FakeSide side;
  SquidNtlmssp protocol(side, e.style);
  for (const std::string& line : e.lines) {
    ::testing::internal::CaptureStderr();
    const std::string answer = protocol.Answer(line);
    const std::string log = ::testing::internal::GetCapturedStderr();
    if (!answer.starts_with("BH")) {
      EXPECT_EQ(log, "") << line;
      continue;
    }
    const std::string reason = BhReason(answer);
    std::string want = " squid-2.5-ntlmssp outcome ";
    want += reason == "internal failure" ? "error" : "bad-token";
    want += " reason \"";
    want += reason;
    want += "\"\n";
    // TIME (2026-12-24T01:07:50.630Z), then the line.
    const size_t time_size = 24;
    ASSERT_GT(log.size(), time_size) << line << " -> " << answer << ": no log line";
    EXPECT_TRUE(HasTimeShape(log.substr(0, time_size))) << log;
    EXPECT_EQ(log.substr(time_size), want) << line << " -> " << answer;
    const std::string request = line.size() > 3 ? line.substr(3) : "";
    if (!request.empty()) {
      EXPECT_EQ(log.find(request), std::string::npos) << "the request's bytes in the log: " << log;
    }
  }
}

const std::string kTT = "TT Q0hBTExFTkdF";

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
      return std::string(param_info.param.name);
    });

// ServeLines over real streams: one flushed answer per line, oversized lines skipped to their
// end, a last line without '\n' answered, end of input ends it with 0.
TEST(ServeLines, OneAnswerPerLine) {
  const std::string big(kMaxLineSize + 10, 'A');
  const std::string fits(kMaxLineSize - 3, 'A');
  const std::string input =
      "YR\n" + std::string("KK ") + big + "\nKK R09PRA==\nYR\nKK " + fits + "\r\nYR\nKK R09PRA==";
  std::FILE* in = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
  ASSERT_NE(in, nullptr);
  char* out_buffer = nullptr;
  size_t out_size = 0;
  std::FILE* out = open_memstream(&out_buffer, &out_size);
  ASSERT_NE(out, nullptr);
  FakeSide side;
  SquidNtlmssp protocol(side, AnswerStyle::kClassic);
  EXPECT_EQ(ServeLines(in, out, protocol), 0);
  (void)std::fclose(in);
  (void)std::fclose(out);
  const std::string got(out_buffer, out_size);
  free(out_buffer);  // NOLINT(cppcoreguidelines-no-malloc): open_memstream's buffer
  EXPECT_EQ(got, kTT + "\nBH request line too long\nBH KK without a preceding YR\n" + kTT +
                     "\nBH not an AUTHENTICATE\n" + kTT + "\nAF Domain\\User \"q\"\n");
}

TEST(ServeLines, EmptyInputEndsAtOnce) {
  std::FILE* in = std::tmpfile();
  ASSERT_NE(in, nullptr);
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  FakeSide side;
  SquidNtlmssp protocol(side, AnswerStyle::kClassic);
  EXPECT_EQ(ServeLines(in, out, protocol), 0);
  EXPECT_EQ(std::ftell(out), 0);
  (void)std::fclose(in);
  (void)std::fclose(out);
  EXPECT_EQ(side.negotiates, 0);
}

}  // namespace
}  // namespace host::helper
