// The host's outcome rules against the worked cases of the method's verification rules, each
// written out by hand: status, errorCode, detailCode, password fetches and whether a key is set.
#include "expect.h"

#include <gtest/gtest.h>

#include <string>

namespace host {
namespace {

using ntlm_client::Form;
using ntlm_client::KeySource;
using ntlm_client::Kind;

// One login with the outcome expected for it. An empty `key` or length is handed to the client's
// login as empty, so a case names only what it overrides.
struct Case {
  const char* name;
  Form form;
  Kind kind;
  int32_t level;
  bool right;
  std::optional<KeySource> key;
  // Lengths to put in place of the client's own; they need not be plausible, as the case with -5
  // shows.
  std::optional<int32_t> nt_length;
  std::optional<int32_t> lm_length;
  int32_t fetch_result;  // the account's framework answer
  // In order: status, error_code, detail_code, fetches, key_set. So {6, 222, 222, 1, true} is an
  // accepted login that still carries 222 in both codes, after one fetch and with a key set.
  Expected want;
};

// The value differs from the codes the rules set in this table, so a 77 in an outcome means the
// field was left as it came. In ntlmv1_nt_pass the error code is cleared to 0 while the detail
// code stays 77.
constexpr int32_t kArrived = 77;  // detailCode and errorCode as the request carries them

// Several rows sit on both sides of a limit: the right kPreNtLmHash login passes at level 3 and is
// refused at level 4, and an LM length of 8 passes where 7 does not. The last three show how a
// failed fetch maps to the error code: 223 becomes -223, -222 becomes -5042 and -1697 stays as it
// is.
const Case kCases[] = {
    {"ntlmv1_nt_pass",
     Form::kPreExt,
     Kind::kNtlmV1,
     0,
     true,
     {},
     {},
     {},
     0,
     {6, 0, kArrived, 1, true}},
    {"lm_response_lm_pass", Form::kPreExt, Kind::kLm, 4, true, {}, {}, {}, 0, {6, 0, 222, 2, true}},
    {"lmv2_after_des_mismatch",
     Form::kPreExt,
     Kind::kLmV2,
     4,
     true,
     {},
     {},
     {},
     0,
     {6, 222, 222, 1, true}},
    {"lmv2_ext", Form::kExt, Kind::kLmV2, 4, true, {}, {}, {}, 0, {6, 0, kArrived, 1, true}},
    {"level5_ntlmv1",
     Form::kPreExt,
     Kind::kNtlmV1,
     5,
     true,
     {},
     {},
     {},
     0,
     {1, 222, 222, 2, false}},
    {"level5_ext_lm", Form::kExt, Kind::kLm, 5, true, {}, {}, {}, 0, {1, 222, 222, 2, false}},
    {"ntlmv2_from_lm_hash",
     Form::kExt,
     Kind::kNtlmV2,
     0,
     true,
     KeySource::kLmHash,
     {},
     {},
     0,
     {6, 0, 0, 2, true}},
    {"ntlmv2_wrong", Form::kPreExt, Kind::kNtlmV2, 0, false, {}, {}, {}, 0, {1, 222, 0, 2, false}},
    {"pre_nt_lm_level3",
     Form::kPreExt,
     Kind::kPreNtLmHash,
     3,
     true,
     {},
     {},
     {},
     0,
     {6, 0, kArrived, 2, true}},
    {"pre_nt_lm_wrong",
     Form::kPreExt,
     Kind::kPreNtLmHash,
     3,
     false,
     {},
     {},
     {},
     0,
     {1, 222, 0, 2, false}},
    {"pre_nt_lm_level4",
     Form::kExt,
     Kind::kPreNtLmHash,
     4,
     true,
     {},
     {},
     {},
     0,
     {1, 0, kArrived, 2, false}},
    {"negative_length_negative_level",
     Form::kPreExt,
     Kind::kPreNtLmHash,
     -1,
     true,
     {},
     -5,
     {},
     0,
     {6, 0, kArrived, 2, true}},
    {"ntlm2_lm_length_8",
     Form::kExt,
     Kind::kNtlm2Session,
     0,
     true,
     {},
     {},
     8,
     0,
     {6, 0, kArrived, 1, true}},
    {"ntlm2_lm_length_7",
     Form::kExt,
     Kind::kNtlm2Session,
     0,
     true,
     {},
     {},
     7,
     0,
     {1, 222, 222, 2, false}},
    {"ntlm2_pre_ext",
     Form::kPreExt,
     Kind::kNtlm2Session,
     0,
     true,
     {},
     {},
     {},
     0,
     {1, 222, 222, 2, false}},
    {"fetch_223", Form::kPreExt, Kind::kNtlmV1, 0, true, {}, {}, {}, 223, {1, -223, 0, 1, false}},
    {"fetch_minus_222",
     Form::kExt,
     Kind::kNtlmV2,
     0,
     true,
     {},
     {},
     {},
     -222,
     {1, -5042, 0, 1, false}},
    {"fetch_switched_off",
     Form::kExt,
     Kind::kNtlmV2,
     0,
     true,
     {},
     {},
     {},
     -1697,
     {1, -1697, 0, 1, false}},
};

TEST(HostExpect, WorkedCases) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ntlm_client::Login login;
    login.form = c.form;
    login.kind = c.kind;
    login.lm_compatibility_level = c.level;
    login.key = c.key;
    login.nt_response_length = c.nt_length;
    login.lm_response_length = c.lm_length;
    // Both codes start at the arrival value, so that a row can tell a code that was set from one
    // that was left alone.
    login.error_code = kArrived;
    login.detail_code = kArrived;
    Account account;
    account.user = "User";
    account.password = "Password";
    account.result = c.fetch_result;
    // Whether the password fits is given as an argument, so a wrong password needs no different
    // account: "ntlmv2_wrong" uses the same "Password" as the others.
    const Expected got = Expect(login, account, c.right);
    EXPECT_EQ(got.status, c.want.status);
    EXPECT_EQ(got.error_code, c.want.error_code);
    EXPECT_EQ(got.detail_code, c.want.detail_code);
    EXPECT_EQ(got.fetches, c.want.fetches);
    EXPECT_EQ(got.key_set, c.want.key_set);
  }
}

TEST(HostExpect, ExpiryAnswers) {
  ntlm_client::Login login;
  login.kind = Kind::kNtlmV2;
  Account account;
  account.user = "Grace";
  account.password = "Password";
  account.expired = true;
  // An expired account with grace logins left still passes, with 3 as with 255.
  for (int32_t grace : {3, 255}) {
    account.grace_logins = grace;
    EXPECT_EQ(Expect(login, account, true).status, 6) << grace;
  }
  // With no grace logins left, the same right password ends in the expiry error.
  account.grace_logins = 0;
  EXPECT_EQ(Expect(login, account, true).error_code, -5042);
}

}  // namespace
}  // namespace host
