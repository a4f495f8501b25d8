// Whole logins through the real libveskar.so: the client side computes each response with the
// independent NTLM client, the framework stand-in hands out the directory password, and the reply's
// status, codes, session key and password fetches are checked against cases worked out by hand
// from the verification rules. The same cases check the oracle (testing/oracle) that the
// concurrency test, the soak, the fuzzers and the host's demo rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "framework.h"
#include "ntlm_client.h"
#include "oracle.h"
#include "support/logins.h"
#include "support/method_library.h"

namespace {

using framework::PasswordAnswer;
using framework::Session;
using ntlm_client::Form;
using ntlm_client::KeySource;
using ntlm_client::Kind;
using ntlm_client::Login;
using testing_support::Method;

using testing_support::kArrivedDetail;
// Password that the local SessionFor puts in the session, whatever the login's own password is. It
// equals kRight, and LinesOfRepresentativeLogins also searches the trace for it, so changing one
// of the two constants turns the right-password cases into wrong ones.
constexpr const char* kDirectoryPassword = "Password";

// What the reply's session key holds.
enum class Key { kUntouched, kExpected };
// kExpected: ExpectedSessionKey of the login (the key of its KeySource's pass).

struct LoginCase {
  // Becomes the gtest name suffix and the lookup key of CaseNamed, so it has to be unique and made
  // of letters, digits and underscores.
  const char* name;
  Form form;
  Kind kind;
  // The level decides which checks may run, and the table keeps a case on both sides of each
  // border: an NTLMv1 response matches at 4 and is refused at 5, the LM hash matches at 3 and is
  // refused at 4. Negative levels behave like low ones.
  int32_t level;
  const char* client_password;
  // Status 6 is a match and 1 a refusal; ExpectCase also derives the expected end code from it.
  int32_t status;
  // Not always 0 when the status is 6. In pre_lmv2_after_24byte_mismatch the 24-byte check fails
  // first and writes 222, then LMv2 matches in the same pass and leaves that 222 standing; at
  // level 5 the same response ends with 0.
  int32_t error_code;
  // kArrivedDetail means that no check wrote the field. A match in the second pass leaves what the
  // first wrote: pre_lm_level2_lm_pass ends with status 6, error 0 and detail 222.
  int32_t detail_code;
  // One fetch per pass: 1 when the NT pass matches, 2 when the LM pass is reached, whether that
  // one matches or not. The LM hash cases need 2 because their match comes in the LM pass.
  int fetches;
  Key key;
  // Set to kLmKey for responses that the client derives from the LM hash. These miss in the NT
  // pass and match in the LM pass, hence their 2 fetches.
  std::optional<KeySource> key_source = std::nullopt;
  // Replaces the length stored in the record. The LM hash cases use -5 and 0 to show that such
  // lengths still count as 16 or less and log in.
  std::optional<int32_t> nt_length = std::nullopt;
  // The NTLM2 session response needs the 8-byte client challenge that lmResponse carries, so a
  // length of 8 matches and 7 is refused with 222 in both codes.
  std::optional<int32_t> lm_length = std::nullopt;
};

constexpr Form kPre = Form::kPreExt;
constexpr Form kExt = Form::kExt;
constexpr const char* kRight = "Password";
// Differs from kRight in one character, a zero for the letter o, so the length is the same and the
// mismatch comes from the hashes alone.
constexpr const char* kWrong = "Passw0rd";
constexpr auto kLmKey = KeySource::kLmHash;

// Expected outcomes follow from the verification rules, written out by hand for each case: which
// checks run for the response length and level, which record writes each failed check makes, and
// that the first match ends the passes.
const LoginCase kLoginCases[] = {
    // 24-byte responses in the pre-extended form.
    {"pre_ntlmv1_level0", kPre, Kind::kNtlmV1, 0, kRight, 6, 0, kArrivedDetail, 1, Key::kExpected},
    {"pre_ntlmv1_level4", kPre, Kind::kNtlmV1, 4, kRight, 6, 0, kArrivedDetail, 1, Key::kExpected},
    {"pre_ntlmv1_level5_refused", kPre, Kind::kNtlmV1, 5, kRight, 1, 222, 222, 2, Key::kUntouched},
    {"pre_ntlmv1_wrong", kPre, Kind::kNtlmV1, 2, kWrong, 1, 222, 222, 2, Key::kUntouched},
    {"pre_lm_level2_lm_pass", kPre, Kind::kLm, 2, kRight, 6, 0, 222, 2, Key::kExpected},
    {"pre_lm_level4_lm_pass", kPre, Kind::kLm, 4, kRight, 6, 0, 222, 2, Key::kExpected},
    {"pre_lm_level5_refused", kPre, Kind::kLm, 5, kRight, 1, 222, 222, 2, Key::kUntouched},
    {"pre_lmv2_after_24byte_mismatch", kPre, Kind::kLmV2, 3, kRight, 6, 222, 222, 1,
     Key::kExpected},
    {"pre_lmv2_level5", kPre, Kind::kLmV2, 5, kRight, 6, 0, kArrivedDetail, 1, Key::kExpected},
    {"pre_lmv2_wrong", kPre, Kind::kLmV2, 5, kWrong, 1, 222, 222, 2, Key::kUntouched},
    {"pre_ntlmv1_negative_level", kPre, Kind::kNtlmV1, -3, kRight, 6, 0, kArrivedDetail, 1,
     Key::kExpected},
    // NTLMv2 at any level, both passes.
    {"pre_ntlmv2_level0", kPre, Kind::kNtlmV2, 0, kRight, 6, 0, kArrivedDetail, 1, Key::kExpected},
    {"pre_ntlmv2_level5", kPre, Kind::kNtlmV2, 5, kRight, 6, 0, kArrivedDetail, 1, Key::kExpected},
    {"pre_ntlmv2_large_level", kPre, Kind::kNtlmV2, INT_MAX, kRight, 6, 0, kArrivedDetail, 1,
     Key::kExpected},
    {"pre_ntlmv2_wrong", kPre, Kind::kNtlmV2, 3, kWrong, 1, 222, 0, 2, Key::kUntouched},
    {"pre_ntlmv2_from_lm_hash", kPre, Kind::kNtlmV2, 3, kRight, 6, 0, 0, 2, Key::kExpected, kLmKey},
    {"pre_lmv2_from_lm_hash", kPre, Kind::kLmV2, 5, kRight, 6, 0, 222, 2, Key::kExpected, kLmKey},
    // The LM hash itself, 16 bytes or less.
    {"pre_lm_hash_level3", kPre, Kind::kPreNtLmHash, 3, kRight, 6, 0, kArrivedDetail, 2,
     Key::kExpected},
    {"pre_lm_hash_level4_never", kPre, Kind::kPreNtLmHash, 4, kRight, 1, 0, kArrivedDetail, 2,
     Key::kUntouched},
    {"pre_lm_hash_wrong", kPre, Kind::kPreNtLmHash, 0, kWrong, 1, 222, 0, 2, Key::kUntouched},
    {"pre_lm_hash_negative_length", kPre, Kind::kPreNtLmHash, 1, kRight, 6, 0, kArrivedDetail, 2,
     Key::kExpected, std::nullopt, -5},
    {"pre_lm_hash_zero_length", kPre, Kind::kPreNtLmHash, 1, kRight, 6, 0, kArrivedDetail, 2,
     Key::kExpected, std::nullopt, 0},
    {"pre_lm_hash_negative_level", kPre, Kind::kPreNtLmHash, -9, kRight, 6, 0, kArrivedDetail, 2,
     Key::kExpected},
    // The extended form.
    {"ext_ntlmv1_after_ntlm2_attempt", kExt, Kind::kNtlmV1, 2, kRight, 6, 0, kArrivedDetail, 1,
     Key::kExpected},
    {"ext_ntlmv1_no_lm_response", kExt, Kind::kNtlmV1, 2, kRight, 6, 0, kArrivedDetail, 1,
     Key::kExpected, std::nullopt, std::nullopt, 0},
    {"ext_ntlmv1_level5_refused", kExt, Kind::kNtlmV1, 5, kRight, 1, 222, 222, 2, Key::kUntouched},
    {"ext_ntlm2_session", kExt, Kind::kNtlm2Session, 0, kRight, 6, 0, kArrivedDetail, 1,
     Key::kExpected},
    {"ext_ntlm2_session_lm_length_8", kExt, Kind::kNtlm2Session, 0, kRight, 6, 0, kArrivedDetail, 1,
     Key::kExpected, std::nullopt, std::nullopt, 8},
    {"ext_ntlm2_session_lm_length_7", kExt, Kind::kNtlm2Session, 0, kRight, 1, 222, 222, 2,
     Key::kUntouched, std::nullopt, std::nullopt, 7},
    {"pre_ntlm2_session_refused", kPre, Kind::kNtlm2Session, 0, kRight, 1, 222, 222, 2,
     Key::kUntouched},
    {"ext_ntlm2_session_wrong", kExt, Kind::kNtlm2Session, 4, kWrong, 1, 222, 222, 2,
     Key::kUntouched},
    {"ext_lm_level4_lm_pass", kExt, Kind::kLm, 4, kRight, 6, 0, 222, 2, Key::kExpected},
    {"ext_lm_level5_refused", kExt, Kind::kLm, 5, kRight, 1, 222, 222, 2, Key::kUntouched},
    {"ext_lmv2_level3", kExt, Kind::kLmV2, 3, kRight, 6, 0, kArrivedDetail, 1, Key::kExpected},
    {"ext_lmv2_level5", kExt, Kind::kLmV2, 5, kRight, 6, 0, kArrivedDetail, 1, Key::kExpected},
    {"ext_ntlmv2", kExt, Kind::kNtlmV2, 1, kRight, 6, 0, kArrivedDetail, 1, Key::kExpected},
    {"ext_ntlmv2_wrong", kExt, Kind::kNtlmV2, 1, kWrong, 1, 222, 0, 2, Key::kUntouched},
    {"ext_ntlmv2_from_lm_hash", kExt, Kind::kNtlmV2, 5, kRight, 6, 0, 0, 2, Key::kExpected, kLmKey},
    {"ext_lm_hash_level3", kExt, Kind::kPreNtLmHash, 3, kRight, 6, 0, kArrivedDetail, 2,
     Key::kExpected},
    {"ext_lm_hash_level4_never", kExt, Kind::kPreNtLmHash, 4, kRight, 1, 0, kArrivedDetail, 2,
     Key::kUntouched},
};

// The client's password goes into the record through BuildRecord, while the session serves the
// directory's. Keeping the two apart is what lets a kWrong case fail.
Session SessionFor(const ntlm_client::Bytes& record, bool trace = false) {
  return testing_support::SessionFor(record, kDirectoryPassword, trace);
}

// CaseNamed returns the case of kLoginCases with `name`, so that a fixture does not hang on the
// table's order.
const LoginCase& CaseNamed(std::string_view name) {
  // The name is a string_view, so == compares characters and not the pointers of the table's
  // literals.
  const auto* c = std::find_if(std::begin(kLoginCases), std::end(kLoginCases),
                               [name](const LoginCase& x) { return x.name == name; });
  // A mistyped name stops the calling test with a message instead of dereferencing the end of the
  // table.
  if (c == std::end(kLoginCases)) {
    throw std::invalid_argument("no login case " + std::string(name));
  }
  // The reference points into a table of static lifetime, so callers may keep it.
  return *c;
}

// Turns a table row into the client's login: LoginWith supplies the defaults, then the row's
// password, key source and lengths replace them. ExpectCase needs this same Login again to work
// out the expected session key.
Login LoginOf(const LoginCase& c) {
  Login login = testing_support::LoginWith(c.form, c.kind, c.level);
  login.password = c.client_password;
  login.key = c.key_source;
  login.nt_response_length = c.nt_length;
  login.lm_response_length = c.lm_length;
  // 77 is neither 1 nor 6, so a reply that merely echoes the arriving status fails every check.
  login.status = 77;
  login.timestamp = 0x01D1C0DEu;
  return login;
}

// The observable outcome of one login, from the method's reply or from the oracle.
struct Outcome {
  int32_t status;
  int32_t error_code;
  int32_t detail_code;
  int fetches;
  // Stays optional because a session may not have ended; an empty value equals neither 0 nor -1,
  // so ExpectCase fails on it.
  std::optional<int32_t> end_code;
  ntlm_client::SessionKey session_key;
};

// Reads the session after Run. The reply must be present, since it is dereferenced here without a
// test; ReplyCarriesTheOutcome asserts that first.
Outcome OutcomeOfRun(const Session& s, Form form) {
  const auto reply = ntlm_client::ReadReply(form, *s.reply);
  return {reply.status,       reply.error_code, reply.detail_code,
          s.password_fetches, s.end_code,       reply.session_key};
}

// Brings a prediction into the same shape as a run, so that ExpectCase can judge both. The oracle
// gives no key when none is written, and the key the login arrived with then takes its place.
Outcome OutcomeOfOracle(const Login& login, const oracle::Expected& e) {
  return {e.status,  e.error_code, e.detail_code,
          e.fetches, e.end_code,   e.key.value_or(login.session_key)};
}

// Compares one outcome with its table row. The login must be the one the outcome came from,
// because both possible session keys are taken from it.
void ExpectCase(const Outcome& got, const LoginCase& c, const Login& login) {
  EXPECT_EQ(got.status, c.status);
  EXPECT_EQ(got.error_code, c.error_code);
  EXPECT_EQ(got.detail_code, c.detail_code);
  EXPECT_EQ(got.fetches, c.fetches);
  // The session ends with 0 after a match and with -1 after a refusal, although Run itself returns
  // 0 in both cases.
  EXPECT_EQ(got.end_code, c.status == 6 ? 0 : -1);
  // For kUntouched the reply must still hold the key the request arrived with, so a key written on
  // a refused login shows up as a difference.
  const ntlm_client::SessionKey want =
      c.key == Key::kExpected ? ntlm_client::ExpectedSessionKey(login) : login.session_key;
  EXPECT_EQ(ntlm_client::Hex(got.session_key), ntlm_client::Hex(want));
}

// A case prints as its name, so that the test names stay the same from build to build.
void PrintTo(const LoginCase& c, std::ostream* os) {
  *os << c.name;
}

// Both TEST_P bodies run for each row of kLoginCases, one against the library and one against the
// oracle, so a new row has to hold for both.
class LoginTest : public ::testing::TestWithParam<LoginCase> {};

// Run returns 0 for refused logins too: the verdict travels in the reply record. The request is
// kept so that the reply can be compared with it in size and then byte by byte.
TEST_P(LoginTest, ReplyCarriesTheOutcome) {
  const LoginCase& c = GetParam();
  const Login login = LoginOf(c);
  const ntlm_client::Bytes request = ntlm_client::BuildRecord(login);
  Session s = SessionFor(request);
  ASSERT_EQ(Method().Run(s), 0);
  ASSERT_TRUE(s.reply.has_value());
  ASSERT_EQ(s.reply->size(), request.size());
  ExpectCase(OutcomeOfRun(s, c.form), c, login);
  // Only the result fields may differ from the request.
  EXPECT_EQ(oracle::FirstChangedByte(request, *s.reply), std::nullopt);
}

// The oracle gives every hand-worked outcome.
TEST_P(LoginTest, OracleGivesTheOutcome) {
  // Predict works from the session alone and the method is not run, so a failure here points at
  // the oracle or at the table row.
  const LoginCase& c = GetParam();
  const Login login = LoginOf(c);
  const oracle::Expected e = oracle::Predict(SessionFor(ntlm_client::BuildRecord(login)));
  EXPECT_TRUE(e.replied);
  ExpectCase(OutcomeOfOracle(login, e), c, login);
}

// Names the tests after the rows instead of their index, so inserting a row does not rename the
// others.
INSTANTIATE_TEST_SUITE_P(Kinds, LoginTest, ::testing::ValuesIn(kLoginCases),
                         [](const auto& p) { return std::string(p.param.name); });

// Every byte of a right response matters: flipping any one of them makes the login fail.
TEST(LoginResponses, EveryFlippedByteFails) {
  for (Kind kind : {Kind::kNtlmV1, Kind::kNtlmV2, Kind::kLmV2}) {
    Login login;
    login.form = Form::kExt;
    login.kind = kind;
    login.lm_compatibility_level = 5;
    // Computed while the login still has its real kind. The loop below switches it to kRaw, which
    // sends the bytes given, so this call has to come first.
    const auto pair = ntlm_client::Responses(login);
    const ntlm_client::Bytes nt = pair.nt;
    const size_t flips = kind == Kind::kNtlmV2 ? 16 : nt.size();  // the proof, or all 24 bytes
    for (size_t i = 0; i < flips; ++i) {
      login.kind = Kind::kRaw;
      // Starts again from the right response in each round, so that exactly one byte is wrong and
      // earlier flips do not add up.
      login.nt_response = nt;
      login.nt_response[i] ^= 0x01;
      login.lm_response = pair.lm;
      Session s = SessionFor(ntlm_client::BuildRecord(login));
      ASSERT_EQ(Method().Run(s), 0);
      EXPECT_EQ(ntlm_client::ReadReply(Form::kExt, *s.reply).status, 1)
          << ntlm_client::KindName(kind) << " byte " << i;
    }
  }
}

// NTLMv2 takes its blob length from ntResponseLength: 17 gives a 1-byte blob, 25 a 9-byte blob,
// 1024 the longest blob the field holds.
TEST(LoginResponses, NtlmV2BlobFollowsTheLength) {
  const auto nt = ntlm_client::NtHash(kDirectoryPassword);
  // The user and domain go into the NTLMv2 hash. The login below sets neither name, so these
  // literals have to equal the ones a default Login carries, or nothing would match.
  const auto v2 = ntlm_client::NtowfV2(nt, u"User", u"Domain");
  // The same challenge is used for the response and stored in the record; the verification
  // recomputes the proof from the record's copy.
  const ntlm_client::Challenge server = {1, 2, 3, 4, 5, 6, 7, 8};
  // With the 16-byte proof in front, the first two sizes give 17 and 25 bytes, one more than the
  // LM hash limit of 16 and the 24-byte responses. They show that neither neighbouring rule claims
  // an NTLMv2 response.
  for (size_t blob_size : {1u, 9u, 1008u}) {
    SCOPED_TRACE(blob_size);
    const ntlm_client::Bytes blob(blob_size, 0x5A);
    Login login;
    login.form = Form::kPreExt;
    login.kind = Kind::kRaw;
    login.server_challenge = server;
    login.nt_response = ntlm_client::NtlmV2Response(v2, server, blob);
    login.lm_compatibility_level = 2;
    Session s = SessionFor(ntlm_client::BuildRecord(login));
    ASSERT_EQ(Method().Run(s), 0);
    const auto reply = ntlm_client::ReadReply(Form::kPreExt, *s.reply);
    EXPECT_EQ(reply.status, 6);
    EXPECT_EQ(reply.error_code, 0);
  }
}

// An LMv2 response only in lmResponse does not match: LMv2 is looked for in ntResponse.
TEST(LoginResponses, LmV2OnlyInLmResponseIsRefused) {
  Login login;
  login.form = Form::kExt;
  login.kind = Kind::kLmV2;
  // Taken before the kind becomes kRaw, so pair.lm is a right LMv2 response. The only thing wrong
  // with the record is where that response sits.
  const auto pair = ntlm_client::Responses(login);
  login.kind = Kind::kRaw;
  // Filler of exactly 24 bytes, so that the 24-byte and LMv2 checks run on it and fail, which the
  // two 222 codes confirm.
  login.nt_response.assign(24, 0x33);
  login.lm_response = pair.lm;
  Session s = SessionFor(ntlm_client::BuildRecord(login));
  ASSERT_EQ(Method().Run(s), 0);
  const auto reply = ntlm_client::ReadReply(Form::kExt, *s.reply);
  EXPECT_EQ(reply.status, 1);
  EXPECT_EQ(reply.error_code, 222);
  EXPECT_EQ(reply.detail_code, 222);
}

// The hash steps: a failing fetch ends the verification with its code (223 stored as -223).
struct FetchFailureCase {
  const char* name;
  // In each row the last result is the one that fails, so the number of results equals the
  // expected fetches.
  std::vector<int32_t> fetch_results;  // one per fetch
  // What the record gets, which may differ from the result: 223 is traced as 223 but stored as
  // -223, while -222 appears as -5042 in both places.
  int32_t error_code;
  int fetches;
  std::vector<std::string> trace;  // the verification's own lines
};

// In lm_pass_switched_off the first fetch succeeds and the NT pass fails its checks, leaving two
// wrong-password lines before the second fetch fails. That failure also replaces the codes of the
// NT pass: the detail ends as 0, not 222.
const FetchFailureCase kFetchFailures[] = {
    {"nt_pass_223", {223}, -223, 1, {"Veskar: NTLMV1 GetMD4 Hash returned error: 223 \r\n"}},
    {"nt_pass_expired",
     {-222},
     -5042,
     1,
     {"Veskar: NTLMV1 GetMD4 Hash returned error: -5042 \r\n"}},
    {"nt_pass_switched_off",
     {-1697},
     -1697,
     1,
     {"Veskar: NTLMV1 GetMD4 Hash returned error: -1697 \r\n"}},
    {"lm_pass_switched_off",
     {0, -1697},
     -1697,
     2,
     {"## Veskar:  NTLMv1 E_P24 wrong password, plen is #24",
      "Veskar:  LMv2 wrong password, comparing plen #16 ",
      "Veskar: NTLMV2 GetLMHash returned error: -1697 \r\n"}},
};

// FetchSession serves `login` with one answer of result `r` for each fetch in `results`.
Session FetchSession(const Login& login, const std::vector<int32_t>& results) {
  Session s = SessionFor(ntlm_client::BuildRecord(login), /*trace=*/true);
  // Drops the answer that SessionFor put in, which would otherwise be served ahead of the ones
  // built here.
  s.passwords.clear();
  for (int32_t r : results) {
    PasswordAnswer a;
    // Each answer carries the right password, even a failing one, so the result code alone decides
    // the outcome.
    a.units = framework::UnitsFromUtf8(kDirectoryPassword);
    a.result = r;
    s.passwords.push_back(a);
  }
  return s;
}

TEST(LoginFetch, OracleGivesTheFailedFetch) {
  for (const auto& c : kFetchFailures) {
    SCOPED_TRACE(c.name);
    // The wrong client password matters: with the right one the NT pass would match after one
    // fetch and the row {0, -1697} would not reach its second.
    const Login login = LoginOf(CaseNamed("pre_ntlmv1_wrong"));
    const oracle::Expected e = oracle::Predict(FetchSession(login, c.fetch_results));
    EXPECT_EQ(e.status, 1);
    EXPECT_EQ(e.error_code, c.error_code);
    EXPECT_EQ(e.detail_code, 0);
    EXPECT_EQ(e.fetches, c.fetches);
    EXPECT_EQ(e.key, std::nullopt);
  }
}

TEST(LoginFetch, FailedHashStepEndsTheVerification) {
  for (const auto& c : kFetchFailures) {
    SCOPED_TRACE(c.name);
    const Login login = LoginOf(CaseNamed("pre_ntlmv1_wrong"));
    Session s = FetchSession(login, c.fetch_results);
    ASSERT_EQ(Method().Run(s), 0);
    const auto reply = ntlm_client::ReadReply(Form::kPreExt, *s.reply);
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.error_code, c.error_code);
    EXPECT_EQ(reply.detail_code, 0);
    EXPECT_EQ(s.password_fetches, c.fetches);
    // A verification that ends at a hash step leaves the session key as it arrived.
    EXPECT_EQ(ntlm_client::Hex(reply.session_key), ntlm_client::Hex(login.session_key));
    // The verification's lines are those not from password retrieval or the exchange.
    std::vector<std::string> own;
    for (const auto& line : s.trace_lines) {
      // rfind with position 0 is a starts-with test. It drops the "NTLMSSP: " and
      // "ProcessAuthRequest" lines; the buffer size line also starts with "Veskar: " and needs the
      // extra test below. "Veskar:  LMv2", with two spaces, still passes.
      if (line.rfind("Veskar: ", 0) == 0 || line.rfind("## ", 0) == 0) {
        if (line.find("Size of the buffer") == std::string::npos) {
          own.push_back(line);
        }
      }
    }
    EXPECT_EQ(own, c.trace);
  }
}

// An expired password still logs in while grace logins remain (255: without limit); with none
// left the fetch fails with -5042.
TEST(LoginFetch, ExpiredPasswordNeedsGraceLogins) {
  struct GraceCase {
    int32_t grace_logins;
    int32_t status;
    int32_t error_code;
    int fetches;
  };
  // With 0 grace logins the fetch of the NT pass fails and ends the verification, so the count
  // stays at 1 instead of the 2 of an ordinary refusal.
  const GraceCase cases[] = {{3, 6, 0, 1}, {255, 6, 0, 1}, {0, 1, -5042, 1}};
  for (const GraceCase& c : cases) {
    SCOPED_TRACE(c.grace_logins);
    const Login login = LoginOf(CaseNamed("ext_ntlmv2"));
    Session s = SessionFor(ntlm_client::BuildRecord(login));
    // Changing the first answer is enough, because all three cases end within the first fetch.
    s.passwords[0].flags = 1;  // expired
    s.passwords[0].grace_logins = c.grace_logins;
    // Asked before Run, while the session does not yet hold a reply or a fetch count.
    const oracle::Expected e = oracle::Predict(s);
    EXPECT_EQ(e.status, c.status);
    EXPECT_EQ(e.error_code, c.error_code);
    EXPECT_EQ(e.fetches, c.fetches);
    ASSERT_EQ(Method().Run(s), 0);
    const auto reply = ntlm_client::ReadReply(Form::kExt, *s.reply);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.error_code, c.error_code);
    EXPECT_EQ(s.password_fetches, c.fetches);
  }
}

// The exact trace of representative logins, tracing on.
struct TraceCase {
  const char* name;
  LoginCase login;
  // Compared whole and in order, so an added, missing or moved line fails the test. An "@" is
  // replaced before the comparison.
  std::vector<std::string> lines;
};

// The lines show the path taken. In ext_ntlmv1 the NTLM2 attempt fails and the NTLMv1 check then
// matches silently. In ext_ntlm2_wrong each of the two passes logs the same seven lines, which
// with the two closing lines makes 16. The last line carries the size of the form's buffer: 3040
// for the extended form, 2012 for the other.
const TraceCase kTraceCases[] = {
    {"ext_ntlmv1",
     {"", kExt, Kind::kNtlmV1, 2, kRight, 6, 0, 0, 1, Key::kExpected},
     {"NTLMSSP: NTLMv1 Request", "Veskar: Entering NTLMV1 routine GetNTLM2Response()",
      "Veskar: Got NTLMV1 GetNTLM2Response()", "Veskar: GetNTLM2Response() verification failed",
      "Veskar: Entering NTLMV1 routine GetNTLM1Response()", "ProcessAuthRequest returned 0 <0>",
      "Veskar: Size of the buffer being passed to success LGN_Write: 3040\n"}},
    {"ext_ntlmv2_wrong",
     {"", kExt, Kind::kNtlmV2, 2, kWrong, 1, 222, 0, 2, Key::kUntouched},
     {"NTLMSSP: NTLMv2 Request", "## Veskar: Getv2Hash NTLMV2 wrong password, plen @ ",
      "NTLMSSP: NTLMv2 Request", "## Veskar: Getv2Hash NTLMV2 wrong password, plen @ ",
      "ProcessAuthRequest returned 0 <0>",
      "Veskar: Size of the buffer being passed to success LGN_Write: 3040\n"}},
    {"ext_ntlm2_wrong",
     {"", kExt, Kind::kNtlm2Session, 2, kWrong, 1, 222, 222, 2, Key::kUntouched},
     {"NTLMSSP: NTLMv1 Request", "Veskar: Entering NTLMV1 routine GetNTLM2Response()",
      "Veskar: Got NTLMV1 GetNTLM2Response()", "Veskar: GetNTLM2Response() verification failed",
      "Veskar: Entering NTLMV1 routine GetNTLM1Response()",
      "Veskar: GetNTLM1Response() verification failed",
      "Veskar:  LMv2 wrong password, comparing plen #16 ", "NTLMSSP: NTLMv1 Request",
      "Veskar: Entering NTLMV1 routine GetNTLM2Response()", "Veskar: Got NTLMV1 GetNTLM2Response()",
      "Veskar: GetNTLM2Response() verification failed",
      "Veskar: Entering NTLMV1 routine GetNTLM1Response()",
      "Veskar: GetNTLM1Response() verification failed",
      "Veskar:  LMv2 wrong password, comparing plen #16 ", "ProcessAuthRequest returned 0 <0>",
      "Veskar: Size of the buffer being passed to success LGN_Write: 3040\n"}},
    {"pre_lm_hash_wrong",
     {"", kPre, Kind::kPreNtLmHash, 3, kWrong, 1, 222, 0, 2, Key::kUntouched},
     {"## Veskar: LSMAUTH_PRE_NT_LM wrong password ", "ProcessAuthRequest returned 0 <0>",
      "Veskar: Size of the buffer being passed to success LGN_Write: 2012\n"}},
};

TEST(LoginTrace, LinesOfRepresentativeLogins) {
  for (const auto& c : kTraceCases) {
    SCOPED_TRACE(c.name);
    Login login = LoginOf(c.login);
    // Set before the record is built and before Responses is called below: the target info is part
    // of the NTLMv2 blob, so it changes the length that stands in for "@".
    login.target_info = ntlm_client::TargetInfo(
        {{ntlm_client::kMsvAvNbDomainName, ntlm_client::Utf16Le(u"Domain")}});
    Session s = SessionFor(ntlm_client::BuildRecord(login), /*trace=*/true);
    ASSERT_EQ(Method().Run(s), 0);
    // "@" stands for the NT response's length.
    const std::string plen = std::to_string(ntlm_client::Responses(login).nt.size());
    std::vector<std::string> expected = c.lines;
    for (auto& line : expected) {
      // Replaces the first "@" of a line only; a line with two would keep the second.
      if (const size_t at = line.find('@'); at != std::string::npos) {
        line.replace(at, 1, plen);
      }
    }
    EXPECT_EQ(s.trace_lines, expected);
    // Neither the directory's password nor the one the client typed may appear in a trace line,
    // also when the login fails.
    for (const auto& line : s.trace_lines) {
      EXPECT_EQ(line.find(kDirectoryPassword), std::string::npos);
      EXPECT_EQ(line.find(c.login.client_password), std::string::npos);
    }
  }
}

// Records outside their field limits are answered, never authenticated, and no password is
// fetched for them.
TEST(LoginLimits, OutOfLimitRecordsAreRefused) {
  struct LimitCase {
    const char* name;
    Form form;
    // Damages one field of a finished record. The layout gives the offsets for the form, so the
    // same kind of damage works on either form.
    void (*spoil)(ntlm_client::Bytes&, const ntlm_client::Layout&);
  };
  const LimitCase cases[] = {
      {"nt_length_1025", kPre,
       [](ntlm_client::Bytes& r, const ntlm_client::Layout& l) {
         // One more than 1024, the longest response the field holds.
         ntlm_client::StoreLe32(&r[l.nt_response_length], 1025);
       }},
      {"nt_length_max", kExt,
       [](ntlm_client::Bytes& r, const ntlm_client::Layout& l) {
         ntlm_client::StoreLe32(&r[l.nt_response_length], INT_MAX);
       }},
      {"lm_length_1025", kExt,
       [](ntlm_client::Bytes& r, const ntlm_client::Layout& l) {
         // This offset is optional in the layout and is dereferenced unchecked, so the case has to
         // use a form that has the field.
         ntlm_client::StoreLe32(&r[*l.lm_response_length], 1025);
       }},
      {"user_without_zero_unit", kExt,
       [](ntlm_client::Bytes& r, const ntlm_client::Layout& l) {
         // Fills the whole field, so each 16-bit unit becomes 0x4141 and no zero unit is left to
         // end the name.
         std::fill_n(&r[l.user_name], ntlm_client::kUserNameFieldSize, 0x41);
       }},
      {"domain_without_zero_unit", kPre,
       [](ntlm_client::Bytes& r, const ntlm_client::Layout& l) {
         std::fill_n(&r[l.domain_name], ntlm_client::kDomainNameFieldSize, 0x41);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Login login = LoginOf(CaseNamed("pre_ntlmv1_level0"));
    login.form = c.form;
    // An NTLMv2 response with the right password logs in at level 0, so the refusal can only come
    // from the damaged field.
    login.kind = Kind::kNtlmV2;
    ntlm_client::Bytes request = ntlm_client::BuildRecord(login);
    c.spoil(request, ntlm_client::LayoutOf(c.form));
    Session s = SessionFor(request);
    const oracle::Expected e = oracle::Predict(s);
    EXPECT_EQ(e.status, 1);
    // The limit check has its own code, and it sets the detail to 0 instead of leaving the arrived
    // value. With no fetch made, the refusal comes before either pass.
    EXPECT_EQ(e.error_code, -1642);
    EXPECT_EQ(e.detail_code, 0);
    EXPECT_EQ(e.fetches, 0);
    EXPECT_EQ(e.key, std::nullopt);
    ASSERT_EQ(Method().Run(s), 0);
    // A refused record is still answered at full size, which ReadReply relies on to find its
    // fields.
    ASSERT_EQ(s.reply->size(), request.size());
    const auto reply = ntlm_client::ReadReply(c.form, *s.reply);
    EXPECT_EQ(reply.status, 1);
    EXPECT_EQ(reply.error_code, -1642);
    EXPECT_EQ(reply.detail_code, 0);
    EXPECT_EQ(s.password_fetches, 0);
    EXPECT_EQ(s.end_code, -1);
  }
}

// A record that arrives with status 6 and fails goes back with status 1.
TEST(LoginStatus, ArrivingStatusSixIsOverwritten) {
  Login login = LoginOf(CaseNamed("pre_ntlmv1_wrong"));
  // Replaces the 77 set by LoginOf. If the method left the field alone on failure, the reply would
  // read as a successful login.
  login.status = 6;
  Session s = SessionFor(ntlm_client::BuildRecord(login));
  ASSERT_EQ(Method().Run(s), 0);
  EXPECT_EQ(ntlm_client::ReadReply(Form::kPreExt, *s.reply).status, 1);
}

}  // namespace
