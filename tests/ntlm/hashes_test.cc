// The NT and LM password hashes over a password fetched through the framework stand-in, the MD4
// of a hash, and the crypto-service sequences and failures of each.
#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "framework.h"
#include "kry_testing.h"
#include "ntlm/ntlm.h"
#include "result_codes.h"
#include "test_bytes.h"

namespace {

using kry_testing::Op;
using testing_support::Hex;
using testing_support::Unhex;

const std::vector<Op> kOneDigest = {Op::kCreateContext, Op::kDigestInit, Op::kDigest,
                                    Op::kDestroyContext};

class HashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The LM hash and the user names fold case in the process's locale; these expectations
    // hold for "C", the locale of a process that never called setlocale.
    ASSERT_STREQ(std::setlocale(LC_ALL, nullptr), "C");
  }
  void TearDown() override {
    EXPECT_EQ(kry_testing::LiveContexts(), 0);
    EXPECT_EQ(kry_testing::LiveKeyObjects(), 0);
  }

  // UsePassword makes every fetch of the session answer `utf8`.
  void UsePassword(const std::string& utf8) {
    framework::PasswordAnswer answer;
    answer.units = framework::UnitsFromUtf8(utf8);
    session_.passwords = {answer};
  }
  void UseAnswer(const framework::PasswordAnswer& answer) { session_.passwords = {answer}; }

  int32_t Md4Hash() {
    password_.fill(0);
    return GetMD4Hash(session_.handle(), pw_hash_, password_);
  }

  framework::Session session_;
  kry_testing::ScopedReset reset_;
  std::array<uint8_t, kPwHashSize> pw_hash_;
  std::array<uint8_t, kPasswordBufferSize> password_;
};

struct PasswordCase {
  const char* name;
  std::string password;  // UTF-8
  const char* nt;
  const char* lm;
};
// "Password": MS-NLMP 4.2.2.1.1 and 4.2.2.1.2. The others, and "Password" again, come from
// tests/ntlm/derive_vectors.py (openssl's MD4 and DES over the published layouts); the empty
// password's values are also the well-known empty NT and LM hashes.
const PasswordCase kPasswordCases[] = {
    {"ms_nlmp", "Password", "a4f49c406510bdcab6824ee7c30fd852", "e52cac67419a9a224a3b108f3fa6cb6d"},
    {"empty", "", "31d6cfe0d16ae931b73c59d7e0c089c0", "aad3b435b51404eeaad3b435b51404ee"},
    // Lower and upper case share the LM hash, not the NT hash.
    {"lower_case", "password", "8846f7eaee8fb117ad06bdd830b7586c",
     "e52cac67419a9a224a3b108f3fa6cb6d"},
    {"upper_case", "PASSWORD", "7b592e4f8178b4c75788531b2e747687",
     "e52cac67419a9a224a3b108f3fa6cb6d"},
    // 22 bytes: the LM hash sees only the first 14.
    {"longer_than_14", "ThisIsALongerPassword!", "7e16140bc958118bd823d66fd685562b",
     "8a6d8380cac58f22df8fb255047d7754"},
    // Exactly 14 UTF-8 bytes; the bytes of a-umlaut, o-umlaut and the euro sign stay as they are.
    {"non_ascii",
     "P\xC3\xA4ssw\xC3\xB6rd\xE2\x82\xAC"
     "1",
     "0b765aea283c632ee215ceab79053add", "1141628eb0e6e72e0ec8eb6eb7c67bf1"},
    // 15 UTF-8 bytes: the LM key material ends inside the second euro sign.
    {"cut_inside_character", "Passw\xC3\xB6rd\xE2\x82\xAC\xE2\x82\xAC",
     "c0746e1f06b883a7a5de7a4aa715462c", "f66d63fc2874d7accae85455a26661d6"},
    // 512 one-byte characters: a 1024-byte MD4 input, and no zero byte after the password.
    {"fills_the_buffer", std::string(512, 'x'), "9ea4b5b39c3e6fdfabac4706aa2e2b39",
     "3aa62dbbefdb67633aa62dbbefdb6763"},
};

TEST_F(HashTest, NtAndLmHashesMatchIndependentValues) {
  for (const PasswordCase& c : kPasswordCases) {
    SCOPED_TRACE(c.name);
    UsePassword(c.password);
    pw_hash_.fill(0xAB);
    ASSERT_EQ(Md4Hash(), 0);
    EXPECT_EQ(Hex(pw_hash_), std::string(c.nt) + "0000000000");
    // The caller's buffer keeps the password's UTF-8 bytes.
    EXPECT_EQ(std::string(password_.begin(), password_.begin() + c.password.size()), c.password);

    pw_hash_.fill(0xAB);
    ASSERT_EQ(GetLMHash(session_.handle(), pw_hash_), 0);
    EXPECT_EQ(Hex(pw_hash_), std::string(c.lm) + "0000000000");
  }
}

TEST_F(HashTest, NtHashIsOneDigestAndLmHashTwoBlocks) {
  UsePassword("Password");
  kry_testing::StartLog();
  ASSERT_EQ(Md4Hash(), 0);
  EXPECT_EQ(kry_testing::TakeLoggedOps(), kOneDigest);
  ASSERT_EQ(GetLMHash(session_.handle(), pw_hash_), 0);
  const std::vector<Op> block = {Op::kCreateContext, Op::kInjectKey,     Op::kDataEncryptInit,
                                 Op::kEncrypt,       Op::kDestroyObject, Op::kDestroyContext};
  std::vector<Op> two_blocks = block;
  two_blocks.insert(two_blocks.end(), block.begin(), block.end());
  EXPECT_EQ(kry_testing::TakeLoggedOps(), two_blocks);
  EXPECT_EQ(session_.password_fetches, 2);
}

TEST_F(HashTest, PassedThroughCodeHashesWhatTheBufferHolds) {
  framework::PasswordAnswer answer;
  answer.units = framework::UnitsFromUtf8("Password");
  answer.result = kPasswordPassThrough;  // the framework writes nothing with it
  UseAnswer(answer);
  ASSERT_EQ(Md4Hash(), kPasswordPassThrough);
  EXPECT_EQ(Hex(pw_hash_), "31d6cfe0d16ae931b73c59d7e0c089c00000000000");
  ASSERT_EQ(GetLMHash(session_.handle(), pw_hash_), kPasswordPassThrough);
  EXPECT_EQ(Hex(pw_hash_), "aad3b435b51404eeaad3b435b51404ee0000000000");
  // A later failure wins over the noted code.
  kry_testing::FailCall(Op::kDigest, -1906);
  EXPECT_EQ(Md4Hash(), -1906);
}

TEST_F(HashTest, UnavailablePasswordLeavesTheHashZeroWithoutServiceCalls) {
  framework::PasswordAnswer expired;
  expired.units = framework::UnitsFromUtf8("Password");
  expired.flags = LGN_PASSWORD_EXPIRED;
  expired.grace_logins = 0;
  UseAnswer(expired);
  kry_testing::StartLog();
  pw_hash_.fill(0xAB);
  EXPECT_EQ(Md4Hash(), kErrPasswordExpired);
  EXPECT_EQ(Hex(pw_hash_), std::string(42, '0'));
  pw_hash_.fill(0xAB);
  EXPECT_EQ(GetLMHash(session_.handle(), pw_hash_), kErrPasswordExpired);
  EXPECT_EQ(Hex(pw_hash_), std::string(42, '0'));
  EXPECT_TRUE(kry_testing::TakeLog().empty());
}

TEST_F(HashTest, FailingDigestReleasesItsContext) {
  struct Case {
    const char* name;
    Op failing;
    std::vector<Op> calls;
  } const cases[] = {
      {"create_context", Op::kCreateContext, {Op::kCreateContext}},
      {"digest_init", Op::kDigestInit, {Op::kCreateContext, Op::kDigestInit, Op::kDestroyContext}},
      {"digest", Op::kDigest, kOneDigest},
  };
  UsePassword("Password");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kry_testing::StartLog();
    kry_testing::FailCall(c.failing, -1903);
    EXPECT_EQ(Md4Hash(), -1903);
    EXPECT_EQ(kry_testing::TakeLoggedOps(), c.calls);
    EXPECT_EQ(kry_testing::LiveContexts(), 0);

    kry_testing::FailCall(c.failing, -1903);
    std::array<uint8_t, kPwHashSize> out;
    const auto hash = Unhex("a4f49c406510bdcab6824ee7c30fd852");
    EXPECT_EQ(GetMD4HashHash(std::span<const uint8_t, 16>(hash.data(), 16), out), -1903);
    EXPECT_EQ(kry_testing::TakeLoggedOps(), c.calls);
    kry_testing::Reset();
  }
}

TEST_F(HashTest, DigestOfAnotherLengthIsRefused) {
  UsePassword("Password");
  kry_testing::StartLog();
  kry_testing::ReportDigestLength(20);
  EXPECT_EQ(Md4Hash(), kErrDigestLength);
  EXPECT_EQ(kry_testing::TakeLoggedOps(), kOneDigest);
  kry_testing::ReportDigestLength(20);
  std::array<uint8_t, kPwHashSize> out;
  const auto hash = Unhex("a4f49c406510bdcab6824ee7c30fd852");
  EXPECT_EQ(GetMD4HashHash(std::span<const uint8_t, 16>(hash.data(), 16), out), kErrDigestLength);
  EXPECT_EQ(kry_testing::TakeLoggedOps(), kOneDigest);
}

TEST_F(HashTest, FailingLmBlockKeepsWhatWasDone) {
  UsePassword("Password");
  for (uint32_t failing_block : {1u, 2u}) {
    SCOPED_TRACE(failing_block);
    kry_testing::FailCall(Op::kEncrypt, -1906, failing_block);
    pw_hash_.fill(0xAB);
    EXPECT_EQ(GetLMHash(session_.handle(), pw_hash_), -1906);
    EXPECT_EQ(Hex(pw_hash_), failing_block == 1 ? std::string(42, '0')
                                                : "e52cac67419a9a22" + std::string(26, '0'));
    kry_testing::Reset();
  }
  kry_testing::ReportEncryptLength(16, 2);
  EXPECT_EQ(GetLMHash(session_.handle(), pw_hash_), kErrDesLength);
}

TEST_F(HashTest, MD4OfAHashLeavesFiveZeroBytes) {
  // MS-NLMP 4.2.2.1.3: the NTLMv1 session base key is MD4 of the NT hash.
  const auto hash = Unhex("a4f49c406510bdcab6824ee7c30fd852");
  std::array<uint8_t, kPwHashSize> out;
  out.fill(0xAB);
  kry_testing::StartLog();
  ASSERT_EQ(GetMD4HashHash(std::span<const uint8_t, 16>(hash.data(), 16), out), 0);
  EXPECT_EQ(Hex(out), "d87262b0cde4b1cb7499becccdf107840000000000");
  EXPECT_EQ(kry_testing::TakeLoggedOps(), kOneDigest);
}

TEST_F(HashTest, MissingHandleIsRefused) {
  EXPECT_EQ(GetMD4Hash(nullptr, pw_hash_, password_), kErrMissingArgument);
  EXPECT_EQ(GetLMHash(nullptr, pw_hash_), kErrMissingArgument);
  EXPECT_EQ(session_.password_fetches, 0);
}

}  // namespace
