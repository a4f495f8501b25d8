// The acceptor's own computations against published values: the exported session key of the
// NTLMv1 and NTLMv2 examples of MS-NLMP 4.2.2 and 4.2.4, and the lookup names of DOMAIN\user.
#include <gtest/gtest.h>

#include "acceptor/acceptor.h"
#include "ntlm_client.h"

namespace host::ntlmssp {
namespace {

using ntlm_client::Bytes;  // what the test peer builds and decodes

Bytes FromHex(const char* text) {
  return *ntlm_client::FromHex(text);
}

TEST(ExportedSessionKey, KeyExchangeOfThePublishedExamples) {
  struct Case {
    const char* name;
    const char* reply_key;  // the reply's 32-byte sessionKey
    size_t nt_size;
    uint32_t flags;
    const char* encrypted;
    const char* want;
  };
  // MS-NLMP 4.2.2.1.3 and 4.2.2.2.3: NTLMv1 without extended session security, key exchange
  // key = SessionBaseKey d87262b0..., RandomSessionKey 55..55 encrypted as 518822b1...
  // MS-NLMP 4.2.4.1.3 and 4.2.4.2.3: NTLMv2, SessionBaseKey 8de40cca..., encrypted c5dad254...
  const Case cases[] = {
      {"NTLMv1 with key exchange",
       "0000000000000000000000000000000"
       "0d87262b0cde4b1cb7499becccdf10784",
       24, kNegotiateKeyExchange, "518822b1b3f350c8958682ecbb3e3cb7",
       "55555555555555555555555555555555"},
      {"NTLMv1 without key exchange",
       "0000000000000000000000000000000"
       "0d87262b0cde4b1cb7499becccdf10784",
       24, 0, "", "d87262b0cde4b1cb7499becccdf10784"},
      // MS-NLMP 4.2.3.1.3: NTLMv1 with extended session security, key exchange key eb93429a...,
      // which the method's reply keeps in its first half (the session base key in its second).
      {"NTLM2 session response without key exchange",
       "eb93429a8bd952f8b89c55b87f475edc"
       "d87262b0cde4b1cb7499becccdf10784",
       24, kNegotiateExtendedSessionSecurity, "", "eb93429a8bd952f8b89c55b87f475edc"},
      {"NTLMv2 with key exchange",
       "8de40ccadbc14a82f15cb0ad0de95ca3"
       "00000000000000000000000000000000",
       84, kNegotiateKeyExchange, "c5dad2544fc9799094ce1ce90bc9d03e",
       "55555555555555555555555555555555"},
  };
  for (const Case& c : cases) {
    const Bytes reply = FromHex(c.reply_key);
    ASSERT_EQ(reply.size(), 32u) << c.name;
    const std::optional<std::array<uint8_t, 16>> key = ExportedSessionKey(
        std::span<const uint8_t, 32>(reply.data(), 32), c.nt_size, c.flags, FromHex(c.encrypted));
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(ntlm_client::Hex(Bytes(key->begin(), key->end())), c.want) << c.name;
  }
}

TEST(ExportedSessionKey, NoKeyWhenTheReplyHasNoneOrTheExchangeIsIncomplete) {
  const Bytes zero(32, 0);
  EXPECT_FALSE(ExportedSessionKey(std::span<const uint8_t, 32>(zero.data(), 32), 84, 0, {}));
  const Bytes v2 = FromHex("8de40ccadbc14a82f15cb0ad0de95ca300000000000000000000000000000000");
  EXPECT_FALSE(ExportedSessionKey(std::span<const uint8_t, 32>(v2.data(), 32), 84,
                                  kNegotiateKeyExchange, FromHex("c5dad254")));
}

TEST(SplitLookupName, DomainAndUserFromOneField) {
  struct Case {
    const char* user;
    const char* domain;
    const char* want_user;
    const char* want_domain;
  };
  const Case cases[] = {
      {"Domain\\User", "", "User", "Domain"},
      {"User@Domain", "", "User", "Domain"},
      {"a@b@Domain", "", "a@b", "Domain"},
      {"Domain\\User", "Other", "Domain\\User", "Other"},  // a domain sent: the names as sent
      {"\\User", "", "\\User", ""},
      {"User@", "", "User@", ""},
      {"User", "", "User", ""},
  };
  for (const Case& c : cases) {
    const SplitName got = SplitLookupName(c.user, c.domain);
    EXPECT_EQ(got.user, c.want_user) << c.user;
    EXPECT_EQ(got.domain, c.want_domain) << c.user;
  }
}

}  // namespace
}  // namespace host::ntlmssp
