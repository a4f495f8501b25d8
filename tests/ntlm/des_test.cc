// The DES block primitive: key expansion, one block through the crypto service, the 24-byte
// response, and what a failing service leaves behind.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kry_testing.h"
#include "ntlm/ntlm.h"
#include "result_codes.h"
#include "test_bytes.h"

namespace {

using kry_testing::Op;
using testing_support::Hex;
using testing_support::Unhex;

// Every test leaves the service as it found it: no plan, no log, no live handle.
class DesTest : public ::testing::Test {
 protected:
  // Counts are taken while reset_ is still alive, since members are destroyed after TearDown. A
  // context or key object that a test leaves behind therefore fails that test.
  void TearDown() override {
    EXPECT_EQ(kry_testing::LiveContexts(), 0);
    EXPECT_EQ(kry_testing::LiveKeyObjects(), 0);
  }
  kry_testing::ScopedReset reset_;
};

// The calls for one block in order, with the key object released before the context that it was
// made in. Tests compare logs with this list, and the response test counts six calls per complete
// block.
const std::vector<Op> kOneBlock = {Op::kCreateContext, Op::kInjectKey,     Op::kDataEncryptInit,
                                   Op::kEncrypt,       Op::kDestroyObject, Op::kDestroyContext};

// The two checks in the loop fix each entry completely: with the upper seven bits given, just one
// value of the lowest bit makes the number of set bits odd. For 0x03 two bits are set, so the
// lowest is cleared and the entry is 0x02.
TEST(OddParity, EveryEntryKeepsTheUpperBitsAndHasOddParity) {
  for (int v = 0; v < 256; ++v) {
    SCOPED_TRACE(v);
    EXPECT_EQ(odd_parity[v] & 0xFE, v & 0xFE);
    EXPECT_EQ(__builtin_popcount(odd_parity[v]) % 2, 1);
  }
  EXPECT_EQ(odd_parity[0x00], 0x01);
  EXPECT_EQ(odd_parity[0x03], 0x02);
  EXPECT_EQ(odd_parity[0xFF], 0xFE);
}

// Neighbouring inputs that differ in the lowest bit give the same result, because that bit is
// replaced: 0x02 and 0x03 both become 0x02, 0xFE and 0xFF both 0xFE.
TEST(DesParity, SetsEachByteToItsTableEntry) {
  uint8_t key[8] = {0x00, 0x01, 0x02, 0x03, 0x80, 0x81, 0xFE, 0xFF};
  des1_set_odd_parity(key);
  EXPECT_EQ(Hex(key), "010102028080fefe");
}

struct KeyCase {
  const char* name;
  const char* key7;
  const char* key8;
};
constexpr KeyCase kKeyCases[] = {
    {"all_zero", "00000000000000", "0101010101010101"},
    {"all_one", "ffffffffffffff", "fefefefefefefefe"},
    {"s0_msb_only", "80000000000000", "8001010101010101"},
    {"s6_lsb_only", "00000000000001", "0101010101010102"},
    // The 7-byte form of the DES key 0123456789abcdef (its parity is already odd).
    {"des_vector_key", "00451338957377", "0123456789abcdef"},
};

// Each output byte takes seven key bits in its upper part and parity in the lowest bit. For
// 00451338957377 the second byte takes the last bit of 00 and the top six of 45, giving 0x11;
// shifted left that is 0x22, and odd parity makes it 0x23.
TEST(StrToKey, SpreadsFiftySixBitsOverEightBytesWithOddParity) {
  for (const KeyCase& c : kKeyCases) {
    SCOPED_TRACE(c.name);
    auto in = Unhex(c.key7);
    uint8_t key[8];
    str_to_key(in.data(), key);
    EXPECT_EQ(Hex(key), c.key8);
  }
}

// The first and last of the 56 bits are the ones a wrong shift loses. Flipping one may also flip
// the parity bit, but that lies in the same output byte, so the other seven bytes must stay equal.
TEST(StrToKey, EdgeBitsChangeOnlyTheirOwnByte) {
  const auto base = Unhex("5a3c96e1f00f77");
  uint8_t expected[8];
  str_to_key(base.data(), expected);
  struct {
    size_t byte;
    uint8_t mask;
    size_t changed;
  } const flips[] = {{0, 0x80, 0}, {6, 0x01, 7}};
  for (const auto& f : flips) {
    auto flipped = base;
    flipped[f.byte] ^= f.mask;
    uint8_t key[8];
    str_to_key(flipped.data(), key);
    for (size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      // Comparing two truth values checks both directions: the named byte must differ and the
      // others must not.
      EXPECT_EQ(key[i] != expected[i], i == f.changed);
    }
  }
}

struct BlockCase {
  const char* name;
  const char* key7;  // the 7-byte form of the published 8-byte key
  const char* plain;
  const char* cipher;
};
// Published DES vectors (see kry_test.cc), keys given by their 56 key bits.
constexpr BlockCase kBlockCases[] = {
    {"now_is_t", "00451338957377", "4e6f772069732074", "3fa40e8a984d4815"},
    {"worked_example", "12695bc9b7b7f8", "0123456789abcdef", "85e813540f0ab405"},
    {"variable_plaintext", "00000000000000", "95f8a5e5dd31d900", "8000000000000000"},
    {"variable_key", "80000000000000", "0000000000000000", "95a8d72813daa94d"},
};

TEST_F(DesTest, EncryptsPublishedVectors) {
  for (const BlockCase& c : kBlockCases) {
    SCOPED_TRACE(c.name);
    auto key = Unhex(c.key7);
    auto plain = Unhex(c.plain);
    uint8_t out[8];
    ASSERT_EQ(CIFSStyleEncrypt(plain.data(), out, key.data()), 0);
    EXPECT_EQ(Hex(out), c.cipher);
    // In place as well.
    ASSERT_EQ(CIFSStyleEncrypt(plain.data(), plain.data(), key.data()), 0);
    // The second call read and wrote the same eight bytes. It has to come after the first, because
    // plain no longer holds the plaintext once it has run.
    EXPECT_EQ(Hex(plain), c.cipher);
  }
}

TEST_F(DesTest, OneBlockIsExactlyTheSixServiceCalls) {
  kry_testing::StartLog();
  const auto key = Unhex("12695bc9b7b7f8");
  const auto plain = Unhex("0123456789abcdef");
  uint8_t out[8];
  ASSERT_EQ(CIFSStyleEncrypt(plain.data(), out, key.data()), 0);
  const auto log = kry_testing::TakeLog();
  // Stops the test on a different number of calls, so the loop cannot index past the end of
  // kOneBlock.
  ASSERT_EQ(log.size(), kOneBlock.size());
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].op, kOneBlock[i]);
    EXPECT_EQ(log[i].result, 0);
  }
}

// What must be released depends on how far the block got. A failed create leaves nothing to
// release, a failed key injection leaves the context, and from kDataEncryptInit on both the key
// object and the context exist. The service's own code comes back unchanged, except when a release
// fails.
TEST_F(DesTest, AFailingStepReleasesWhatExistsAndLeavesOutAlone) {
  struct Case {
    const char* name;
    Op failing;
    int32_t injected;  // the code the service returns
    int32_t result;    // what CIFSStyleEncrypt returns
    std::vector<Op> calls;
  } const cases[] = {
      {"create_context", Op::kCreateContext, -1901, -1901, {Op::kCreateContext}},
      {"inject_key",
       Op::kInjectKey,
       -1904,
       -1904,
       {Op::kCreateContext, Op::kInjectKey, Op::kDestroyContext}},
      {"encrypt_init",
       Op::kDataEncryptInit,
       -1903,
       -1903,
       {Op::kCreateContext, Op::kInjectKey, Op::kDataEncryptInit, Op::kDestroyObject,
        Op::kDestroyContext}},
      {"encrypt", Op::kEncrypt, -1906, -1906, kOneBlock},
      // The results of the releases are ignored.
      {"destroy_object", Op::kDestroyObject, -1900, 0, kOneBlock},
      {"destroy_context", Op::kDestroyContext, -1900, 0, kOneBlock},
  };
  const auto key = Unhex("00451338957377");
  const auto plain = Unhex("4e6f772069732074");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kry_testing::StartLog();
    kry_testing::FailCall(c.failing, c.injected);
    // The 0xAB fill makes a partial write visible. When only a release fails, the result is 0 and
    // the ciphertext must have arrived.
    std::vector<uint8_t> out(8, 0xAB);
    EXPECT_EQ(CIFSStyleEncrypt(plain.data(), out.data(), key.data()), c.result);
    EXPECT_EQ(kry_testing::TakeLoggedOps(), c.calls);
    EXPECT_EQ(Hex(out), c.result == 0 ? "3fa40e8a984d4815" : "abababababababab");
    // Checked here as well as in TearDown, so that a leak is reported under the case that caused
    // it and before the reset.
    EXPECT_EQ(kry_testing::LiveContexts(), 0);
    EXPECT_EQ(kry_testing::LiveKeyObjects(), 0);
    kry_testing::Reset();
  }
}

// The service succeeds but reports 16 bytes for an 8-byte block. The length must be checked before
// anything is copied to the caller's eight bytes, and the full call list shows that both handles
// are still released on this path.
TEST_F(DesTest, SixteenReportedBytesAreRefusedWithOutUntouched) {
  kry_testing::StartLog();
  kry_testing::ReportEncryptLength(16);
  const auto key = Unhex("00451338957377");
  const auto plain = Unhex("4e6f772069732074");
  std::vector<uint8_t> out(8, 0xAB);
  EXPECT_EQ(CIFSStyleEncrypt(plain.data(), out.data(), key.data()), kErrDesLength);
  EXPECT_EQ(Hex(out), "abababababababab");
  EXPECT_EQ(kry_testing::TakeLoggedOps(), kOneBlock);
}

TEST_F(DesTest, ResponseOfZeroKeyMaterialIsThreeEqualBlocks) {
  const std::array<uint8_t, 21> zero{};
  const auto value = Unhex("95f8a5e5dd31d900");
  std::array<uint8_t, 24> response;
  ASSERT_EQ(E_P24(zero, std::span<const uint8_t, 8>(value.data(), 8), response), 0);
  // The variable-plaintext vector under the all-zero key, three times.
  EXPECT_EQ(Hex(response), "800000000000000080000000000000008000000000000000");
}

// The middle key differs from the outer two, so the place of its ciphertext shows which seven
// bytes each block used. With a zero plaintext it must give the variable_key vector at bytes 8 to
// 15.
TEST_F(DesTest, ResponseUsesTheThreeSevenByteKeysInOrder) {
  // Keys of the published vectors at bytes 0, 7 and 14; the same plaintext for all three.
  const auto material = Unhex(
      "00000000000000"
      "80000000000000"
      "00000000000000");
  const auto value = Unhex("0000000000000000");
  std::array<uint8_t, 24> response;
  ASSERT_EQ(E_P24(std::span<const uint8_t, 21>(material.data(), 21),
                  std::span<const uint8_t, 8>(value.data(), 8), response),
            0);
  EXPECT_EQ(Hex(std::span(response).subspan(8, 8)), "95a8d72813daa94d");
  EXPECT_EQ(Hex(std::span(response).first(8)), Hex(std::span(response).last(8)));
  // Without this check, a response that used the middle key for all three blocks would pass the
  // two checks above.
  EXPECT_NE(Hex(std::span(response).first(8)), "95a8d72813daa94d");
}

TEST_F(DesTest, FailingBlockEndsTheResponseAndLeavesTheRestUntouched) {
  const std::array<uint8_t, 21> zero{};
  const auto value = Unhex("95f8a5e5dd31d900");
  for (uint32_t failing_block : {1u, 2u, 3u}) {
    SCOPED_TRACE(failing_block);
    kry_testing::StartLog();
    // Each block creates one context, so failing the nth create fails block n.
    kry_testing::FailCall(Op::kCreateContext, -1902, failing_block);
    std::array<uint8_t, 24> response;
    response.fill(0xAB);
    EXPECT_EQ(E_P24(zero, std::span<const uint8_t, 8>(value.data(), 8), response), -1902);
    // Blocks finished before the failure stay in the response. With failing_block 2, the first
    // eight bytes hold the ciphertext, the other sixteen keep the 0xAB fill, and the log has 6 + 1
    // = 7 calls.
    std::string expected;
    for (uint32_t b = 1; b <= 3; ++b) {
      expected += b < failing_block ? "8000000000000000" : "abababababababab";
    }
    EXPECT_EQ(Hex(response), expected);
    // Full blocks before the failure, the lone create after it, nothing later.
    EXPECT_EQ(kry_testing::TakeLoggedOps().size(), 6 * (failing_block - 1) + 1);
    kry_testing::Reset();
  }
}

// One argument is null in each call while the other two are valid, so each pointer's check is
// tested separately.
TEST_F(DesTest, MissingArgumentsAreRefused) {
  uint8_t block[8] = {};
  EXPECT_EQ(CIFSStyleEncrypt(nullptr, block, block), kErrMissingArgument);
  EXPECT_EQ(CIFSStyleEncrypt(block, nullptr, block), kErrMissingArgument);
  EXPECT_EQ(CIFSStyleEncrypt(block, block, nullptr), kErrMissingArgument);
}

}  // namespace
