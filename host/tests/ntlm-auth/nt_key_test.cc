// The MS-CHAP check of veskar-ntlm-auth through the real method: the responses come from the
// independent client, the expected NT key is MD4 of the NT hash as the client computes it.
#include "ntlm-auth/nt_key.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "ntlm_client.h"
#include "support/method_library.h"

namespace host::helper {
namespace {

using testing_support::Method;

// Each later account is a copy of the one before with a few fields changed. "Expired" keeps the
// domain of "User", and "Grace" keeps the password and the expired flag of "Expired", so those two
// differ only in name and grace logins.
Directory TestDirectory() {
  Directory d;
  d.source = "test";
  Account user;
  user.user = "User";
  user.domain = "Domain";
  user.password = "Password";
  d.accounts.push_back(user);
  Account expired = user;
  expired.user = "Expired";
  expired.password = "Winter-2025";
  expired.expired = true;
  d.accounts.push_back(expired);
  Account grace = expired;
  grace.user = "Grace";
  grace.grace_logins = 3;
  d.accounts.push_back(grace);
  return d;
}

// Check runs one MS-CHAP check through the in-process login service over the test directory.
void Check(const NtKeyRequest& request, NtKeyOutcome* outcome) {
  // Directory and service are built anew for each check, so no case sees what an earlier one left
  // behind.
  const Directory directory = TestDirectory();
  acceptor::InProcessLoginService service(directory, Method());
  CheckNtResponse(service, request, outcome);
}

// One login and its expected outcome. `match` is checked for refusals too: a valid LMv2 response
// is refused, yet must still be recognised as kLmV2.
struct Case {
  const char* name;
  ntlm_client::Kind kind;
  std::optional<ntlm_client::KeySource> key;
  const char* user;
  const char* domain;
  const char* password;
  bool accepted;
  Match match;
  const char* failure;  // the refusal text, when refused
};

// GoogleTest finds this function by the argument's type and prints the case by its name in
// messages, where it would otherwise dump the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class NtKeyTest : public ::testing::TestWithParam<Case> {};

// The client computes the response from the case's password, while the check uses the directory's.
// "Passwort" for the account "User" therefore gives a well-formed response that does not match.
TEST_P(NtKeyTest, OnlyNtlmV1OfTheNtHashGivesTheKey) {
  const Case& c = GetParam();
  ntlm_client::Login login;
  login.form = ntlm_client::Form::kPreExt;
  login.kind = c.kind;
  login.key = c.key;
  login.user = ntlm_client::Utf8ToUtf16(c.user);
  login.domain = ntlm_client::Utf8ToUtf16(c.domain);
  login.password = c.password;
  // Fixed challenges make the responses the same on every run.
  login.server_challenge = {0x3b, 0x91, 0x07, 0xc4, 0x5e, 0x22, 0xa8, 0x6f};
  login.client_challenge = {0x10, 0x32, 0x54, 0x76, 0x98, 0xba, 0xdc, 0xfe};
  const ntlm_client::ResponsePair responses = ntlm_client::Responses(login);
  // std::copy below does not check the size of its target, so the length is settled first.
  ASSERT_EQ(responses.nt.size(), 24U);

  NtKeyRequest request;
  request.user = c.user;
  request.domain = c.domain;
  std::copy(login.server_challenge.begin(), login.server_challenge.end(),
            request.challenge.begin());
  std::copy(responses.nt.begin(), responses.nt.end(), request.nt_response.begin());
  NtKeyOutcome outcome;
  Check(request, &outcome);

  EXPECT_EQ(outcome.accepted, c.accepted) << outcome.reason;
  // The names are compared, not the enum values, so a failure prints readable text. The
  // std::string on one side makes it a comparison of characters, not of pointers.
  EXPECT_EQ(MatchName(outcome.match), std::string(MatchName(c.match)));
  if (c.accepted) {
    // The expected key comes from the case's password alone and takes nothing from the outcome
    // under test.
    const ntlm_client::Hash16 want =
        ntlm_client::NtlmV1SessionBaseKey(ntlm_client::NtHash(c.password));
    EXPECT_EQ(ntlm_client::Hex(outcome.nt_key), ntlm_client::Hex(want));
  } else {
    EXPECT_EQ(outcome.failure_text, c.failure);
    const std::array<uint8_t, 16> zero{};
    EXPECT_EQ(outcome.nt_key, zero) << "a refused check leaves no key";
  }
}

using ntlm_client::KeySource;
using ntlm_client::Kind;
// Shared by the refusals of the table except "expired", which has a text of its own.
constexpr char kLogonFailure[] = "Logon failure (0xc000006d)";

// A right password is not enough: "lmv2_valid" and "lm_valid" are refused because only an NTLMv1
// response keyed by the NT hash leads to the NT key. An empty domain and the lower-case name
// "user" still find the account, but a different domain does not. The two expiry cases share a
// password and differ by the grace logins of their accounts.
INSTANTIATE_TEST_SUITE_P(
    Cases, NtKeyTest,
    ::testing::Values(Case{"ntlmv1", Kind::kNtlmV1, std::nullopt, "User", "Domain", "Password",
                           true, Match::kNtlmV1, ""},
                      Case{"ntlmv1_no_domain", Kind::kNtlmV1, std::nullopt, "user", "", "Password",
                           true, Match::kNtlmV1, ""},
                      Case{"ntlmv1_wrong", Kind::kNtlmV1, std::nullopt, "User", "Domain",
                           "Passwort", false, Match::kNone, kLogonFailure},
                      Case{"lmv2_valid", Kind::kLmV2, std::nullopt, "User", "Domain", "Password",
                           false, Match::kLmV2, kLogonFailure},
                      Case{"lm_valid", Kind::kLm, std::nullopt, "User", "Domain", "Password", false,
                           Match::kLmPass, kLogonFailure},
                      Case{"ntlmv1_keyed_by_lm_hash", Kind::kNtlmV1, KeySource::kLmHash, "User",
                           "Domain", "Password", false, Match::kLmPass, kLogonFailure},
                      Case{"other_domain", Kind::kNtlmV1, std::nullopt, "User", "Elsewhere",
                           "Password", false, Match::kNone, kLogonFailure},
                      Case{"not_in_directory", Kind::kNtlmV1, std::nullopt, "Nobody", "Domain",
                           "Password", false, Match::kNone, kLogonFailure},
                      Case{"expired", Kind::kNtlmV1, std::nullopt, "Expired", "Domain",
                           "Winter-2025", false, Match::kNone, "Password expired (0xc0000071)"},
                      Case{"expired_with_grace", Kind::kNtlmV1, std::nullopt, "Grace", "Domain",
                           "Winter-2025", true, Match::kNtlmV1, ""}),
    [](const ::testing::TestParamInfo<Case>& param_info) {
      // GoogleTest requires these suffixes to be unique and made of letters, digits and
      // underscores, a rule that new names in the table must keep.
      return std::string(param_info.param.name);
    });

// The request has neither a challenge nor a response set. Zero fetches show that the refusal comes
// before a password is asked for.
TEST(NtKeyLevel, LevelFiveRunsNoCheck) {
  NtKeyRequest request;
  request.user = "User";
  request.level = 5;
  NtKeyOutcome outcome;
  Check(request, &outcome);
  EXPECT_FALSE(outcome.accepted);
  EXPECT_EQ(outcome.run.fetches, 0);
}

// Every sign must agree before a run counts as an NTLMv1 match of the NT hash.
TEST(ClassifyMatch, EverySignMustAgree) {
  // The reference run that shows all the signs. Each variant below is a copy with one thing
  // changed, so a different answer can only come from that change.
  MethodRun v1;
  v1.replied = true;
  v1.status = 6;
  v1.end_code = 0;
  v1.fetches = 1;
  v1.session_key.fill(0x5a);
  // The first 24 bytes of the key are non-zero and the rest are zero. This shape is itself a sign:
  // the variants below zero it from byte 16 or set byte 31, and both lose the NTLMv1 match.
  std::fill(v1.session_key.begin() + 24, v1.session_key.end(), 0);
  EXPECT_EQ(ClassifyMatch(v1), Match::kNtlmV1);

  MethodRun traced = v1;
  // One line of trace is enough to turn the answer to kLmV2, though all the other fields still
  // look like NTLMv1.
  traced.trace_lines = {"## Veskar:  NTLMv1 E_P24 wrong password, plen is #24"};
  EXPECT_EQ(ClassifyMatch(traced), Match::kLmV2);
  MethodRun v2_key = v1;
  std::fill(v2_key.session_key.begin() + 16, v2_key.session_key.end(), 0);
  EXPECT_EQ(ClassifyMatch(v2_key), Match::kLmV2);
  MethodRun code = v1;
  code.error_code = 222;
  EXPECT_EQ(ClassifyMatch(code), Match::kLmV2);
  MethodRun detail = v1;
  detail.detail_code = 222;
  EXPECT_EQ(ClassifyMatch(detail), Match::kUnproven);
  MethodRun tail = v1;
  tail.session_key[31] = 1;
  EXPECT_EQ(ClassifyMatch(tail), Match::kUnproven);
  MethodRun second = v1;
  // The number of fetches tells the passes apart: one belongs to the NT pass, two to the LM pass,
  // and none proves nothing.
  second.fetches = 2;
  EXPECT_EQ(ClassifyMatch(second), Match::kLmPass);
  MethodRun none = v1;
  none.fetches = 0;
  EXPECT_EQ(ClassifyMatch(none), Match::kUnproven);
  MethodRun failed = v1;
  // A run that ended with a failure code matches nothing, whatever its other fields say; the same
  // goes for a status other than 6 below.
  failed.end_code = -1;
  EXPECT_EQ(ClassifyMatch(failed), Match::kNone);
  MethodRun refused = v1;
  refused.status = 1;
  EXPECT_EQ(ClassifyMatch(refused), Match::kNone);
}

TEST(BuildPreExtRecord, RefusesNamesThatDoNotFit) {
  NtKeyRequest request;
  Bytes record;
  request.user = "";
  EXPECT_EQ(BuildPreExtRecord(request, &record), "no user name");
  // 136 bytes is the first length refused and 135 the longest accepted.
  request.user = std::string(136, 'u');
  EXPECT_EQ(BuildPreExtRecord(request, &record), "user name too long");
  request.user = std::string(135, 'u');
  EXPECT_EQ(BuildPreExtRecord(request, &record), "");
  // The request still holds the accepted user name of 135 bytes, so this refusal and the next come
  // from the domain alone.
  request.domain = std::string(64, 'd');
  EXPECT_EQ(BuildPreExtRecord(request, &record), "domain name too long");
  // The byte 0xff cannot occur in UTF-8.
  request.domain = "\xff";
  EXPECT_EQ(BuildPreExtRecord(request, &record), "a name is not UTF-8");
}

}  // namespace
}  // namespace host::helper
