// MD5 and HMAC-MD5 against their RFCs.
#include "ntlm/md5.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "test_bytes.h"

namespace {

using testing_support::Hex;

// Checks Md5Of2 and HmacMd5 against tables of known digests, compared as hex text. Both take their
// message in two parts, and the tests' main concern is that the place of the cut must not change
// the result. The MD5 test tries every cut of every input, while the HMAC test puts the data
// wholly in the first part, wholly in the second, and then across both. Bytes turns the text of a
// table row into the byte vector the calls take.
std::vector<uint8_t> Bytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// RFC 1321, appendix A.5.
struct Md5Case {
  const char* in;
  const char* digest;
};
constexpr Md5Case kMd5Cases[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

TEST(Md5Of2, MatchesRfc1321WhereverTheInputIsSplit) {
  for (const Md5Case& c : kMd5Cases) {
    const auto in = Bytes(c.in);
    // Both ends are included, so either part may be empty: "abc" is hashed four times, at splits 0
    // to 3. The 80-byte input also puts the cut before, on and after the 64-byte block boundary.
    for (size_t split = 0; split <= in.size(); ++split) {
      SCOPED_TRACE(std::string(c.in) + " split at " + std::to_string(split));
      uint8_t out[16];
      Md5Of2(std::span(in).first(split), std::span(in).subspan(split), out);
      // ASSERT stops at the first bad split, as a broken join would otherwise repeat the same
      // failure for dozens of splits.
      ASSERT_EQ(Hex(out), c.digest);
    }
  }
}

// RFC 2202, section 2 (its first three cases are those of RFC 2104's appendix).
struct HmacCase {
  const char* name;
  std::vector<uint8_t> key;
  std::vector<uint8_t> data;
  const char* mac;
};
const HmacCase kHmacCases[] = {
    {"rfc2104_1", std::vector<uint8_t>(16, 0x0b), Bytes("Hi There"),
     "9294727a3638bb1c13f48ef8158bfc9d"},
    {"rfc2104_2", Bytes("Jefe"), Bytes("what do ya want for nothing?"),
     "750c783e6ab0b503eaa86e310a5db738"},
    {"rfc2104_3", std::vector<uint8_t>(16, 0xaa), std::vector<uint8_t>(50, 0xdd),
     "56be34521d144c88dbb8c733f0e8b3f6"},
    {"rfc2202_4", testing_support::Unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"),
     std::vector<uint8_t>(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
    {"rfc2202_5", std::vector<uint8_t>(16, 0x0c), Bytes("Test With Truncation"),
     "56461ef2342edc00f9bab995690efd4c"},
    {"rfc2202_6_long_key", std::vector<uint8_t>(80, 0xaa),
     Bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
     "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {"rfc2202_7_long_key_and_data", std::vector<uint8_t>(80, 0xaa),
     Bytes("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
     "6f630fad67cda0ee1fb1f562db3aa53e"},
    // A key of exactly one block is used as it is (value from Python's hmac module).
    {"block_sized_key", std::vector<uint8_t>(64, 0xaa), Bytes("exactly one block of key"),
     "69f126480231f8c8a1f04d69124ee9b0"},
};

TEST(HmacMd5, MatchesRfc2202InOneOrTwoParts) {
  for (const HmacCase& c : kHmacCases) {
    SCOPED_TRACE(c.name);
    uint8_t out[16];
    HmacMd5(c.key, c.data, {}, out);
    EXPECT_EQ(Hex(out), c.mac);
    HmacMd5(c.key, {}, c.data, out);
    EXPECT_EQ(Hex(out), c.mac);
    // An uneven cut: "Hi There" has 8 bytes, so 8 / 3 = 2 gives parts of 2 and 6 bytes.
    const size_t split = c.data.size() / 3;
    HmacMd5(c.key, std::span(c.data).first(split), std::span(c.data).subspan(split), out);
    EXPECT_EQ(Hex(out), c.mac);
  }
}

}  // namespace
