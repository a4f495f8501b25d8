// Logins through the real libveskar.so while the crypto service fails on purpose: which codes reach
// the record, that a failed key derivation writes no key, and that nothing stays allocated.
#include <gtest/gtest.h>

#include <vector>

#include "framework.h"
#include "kry_testing.h"
#include "ntlm_client.h"
#include "support/logins.h"
#include "support/method_library.h"

namespace {

using framework::Session;
using kry_testing::Op;
using ntlm_client::Form;
using ntlm_client::Kind;
using ntlm_client::Login;
using testing_support::Method;

constexpr int32_t kServiceCode = -1907;

Session SessionFor(const Login& login) {
  return testing_support::SessionFor(ntlm_client::BuildRecord(login), login.password);
}

struct FaultCase {
  const char* name;
  Form form;
  Kind kind;
  int32_t level;
  void (*plan)();
  int32_t status;
  int32_t error_code;
  int32_t detail_code;
  bool key_written;
};

const FaultCase kFaultCases[] = {
    // A failed 24-byte computation writes its code; the LMv2 match of the same pass keeps it.
    {"pre_second_des_block_fails", Form::kPreExt, Kind::kLmV2, 2,
     [] { kry_testing::FailCall(Op::kEncrypt, kServiceCode, 2); }, 6, kServiceCode, 0, true},
    {"pre_des_reports_16_bytes", Form::kPreExt, Kind::kLmV2, 2,
     [] { kry_testing::ReportEncryptLength(16, 1); }, 6, -1400, 0, true},
    // The extended form's 24-byte check writes nothing when its computation fails.
    {"ext_des_fails", Form::kExt, Kind::kLmV2, 2,
     [] { kry_testing::FailCall(Op::kEncrypt, kServiceCode, 1); }, 6, 0, 0x22222222, true},
    // The NT hash step fails: its code ends the verification.
    {"nt_digest_reports_20_bytes", Form::kPreExt, Kind::kNtlmV1, 2,
     [] { kry_testing::ReportDigestLength(20, 1); }, 1, -1416, 0, false},
    {"nt_context_fails", Form::kExt, Kind::kNtlmV2, 2,
     [] { kry_testing::FailCall(Op::kCreateContext, kServiceCode, 1); }, 1, kServiceCode, 0, false},
    // The LM hash step fails after an unmatched NT pass: its code replaces the NT pass's codes.
    {"lm_hash_des_fails", Form::kPreExt, Kind::kPreNtLmHash, 3,
     [] { kry_testing::FailCall(Op::kInjectKey, kServiceCode, 1); }, 1, kServiceCode, 0, false},
    // The hash of the hash fails after a match: status 6, no session key.
    {"pre_key_digest_fails", Form::kPreExt, Kind::kNtlmV1, 2,
     [] { kry_testing::FailCall(Op::kDigest, kServiceCode, 2); }, 6, 0, 0x22222222, false},
    {"ext_key_digest_fails", Form::kExt, Kind::kNtlmV1, 2,
     [] { kry_testing::FailCall(Op::kDigestInit, kServiceCode, 2); }, 6, 0, 0x22222222, false},
};

TEST(CryptoFaults, CodesReachTheRecordAndNothingLeaks) {
  for (const auto& c : kFaultCases) {
    SCOPED_TRACE(c.name);
    kry_testing::ScopedReset reset;
    const Login login = testing_support::LoginWith(c.form, c.kind, c.level);
    Session s = SessionFor(login);
    c.plan();
    ASSERT_EQ(Method().Run(s), 0);
    const auto reply = ntlm_client::ReadReply(c.form, *s.reply);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.error_code, c.error_code);
    EXPECT_EQ(reply.detail_code, c.detail_code);
    const auto expected_key =
        c.key_written ? ntlm_client::ExpectedSessionKey(login) : login.session_key;
    EXPECT_EQ(ntlm_client::Hex(reply.session_key), ntlm_client::Hex(expected_key));
    EXPECT_EQ(kry_testing::LiveContexts(), 0);
    EXPECT_EQ(kry_testing::LiveKeyObjects(), 0);
  }
}

// The service calls of one NTLMv1 login of the extended form that matches in the NT pass: the NT
// hash digest, the NTLM2 session response's three DES blocks, the NTLMv1 response's three, the
// hash of the hash and the service initialisation before the key derivation.
TEST(CryptoFaults, CallSequenceOfOneLogin) {
  kry_testing::ScopedReset reset;
  Session s = SessionFor(testing_support::LoginWith(Form::kExt, Kind::kNtlmV1, 2));
  kry_testing::StartLog();
  ASSERT_EQ(Method().Run(s), 0);
  const std::vector<Op> digest = {Op::kCreateContext, Op::kDigestInit, Op::kDigest,
                                  Op::kDestroyContext};
  const std::vector<Op> block = {Op::kCreateContext, Op::kInjectKey,     Op::kDataEncryptInit,
                                 Op::kEncrypt,       Op::kDestroyObject, Op::kDestroyContext};
  std::vector<Op> expected = digest;
  for (int i = 0; i < 6; ++i) {
    expected.insert(expected.end(), block.begin(), block.end());
  }
  expected.insert(expected.end(), digest.begin(), digest.end());
  expected.push_back(Op::kInit);
  EXPECT_EQ(kry_testing::TakeLoggedOps(), expected);
  EXPECT_EQ(ntlm_client::ReadReply(Form::kExt, *s.reply).status, 6);
}

}  // namespace
