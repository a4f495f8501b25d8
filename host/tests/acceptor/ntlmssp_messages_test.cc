// The NTLMSSP messages of serve: an AUTHENTICATE laid out by hand from MS-NLMP 2.2.1.3 with the
// independent client's responses becomes exactly the record that client builds; the CHALLENGE
// carries the flags and AV pairs of each setting; base64 follows RFC 4648.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "acceptor/messages.h"
#include "ntlm_client.h"
#include "support/hand_tokens.h"

namespace host::ntlmssp {
namespace {

using ntlm_client::Bytes;  // what the test peer builds and decodes

// Held copies the peer's bytes into the host's own (wiping) byte vector.
host::Bytes Held(std::span<const uint8_t> b) {
  return {b.begin(), b.end()};
}

using hand_tokens::AuthenticateToken;
using hand_tokens::Get32;
using hand_tokens::Put16;
using hand_tokens::Put32;
using hand_tokens::PutField;

struct KindCase {
  const char* name;
  ntlm_client::Kind kind;
};

// A case prints as its name, so that the test names stay the same from build to build.
void PrintTo(const KindCase& c, std::ostream* os) {
  *os << c.name;
}

class AuthenticateRecord : public testing::TestWithParam<KindCase> {};

TEST_P(AuthenticateRecord, IsTheRecordTheIndependentClientBuilds) {
  ntlm_client::Login login;
  login.form = ntlm_client::Form::kExt;
  login.kind = GetParam().kind;
  login.user = u"J\u00fcrgen";
  login.domain = u"Domain";
  login.password = "P\u00e4ssw\u00f6rd";
  login.lm_compatibility_level = 3;
  const ntlm_client::ResponsePair responses = ntlm_client::Responses(login);
  const Bytes token =
      AuthenticateToken(responses.lm, responses.nt, ntlm_client::Utf16Le(login.domain),
                        ntlm_client::Utf16Le(login.user), kNegotiateUnicode | kNegotiateNtlm);

  const ParsedToken parsed = ParseToken(token);
  ASSERT_EQ(parsed.error, TokenError::kNone);
  ASSERT_EQ(parsed.type, kAuthenticateType);
  Record record{};
  ASSERT_EQ(BuildRecord(parsed.authenticate, login.server_challenge, 3, &record),
            RecordError::kNone);
  EXPECT_EQ(ntlm_client::Hex(record), ntlm_client::Hex(ntlm_client::BuildRecord(login)));
}

INSTANTIATE_TEST_SUITE_P(Kinds, AuthenticateRecord,
                         testing::Values(KindCase{"NTLMv2", ntlm_client::Kind::kNtlmV2},
                                         KindCase{"NTLM2", ntlm_client::Kind::kNtlm2Session},
                                         KindCase{"NTLMv1", ntlm_client::Kind::kNtlmV1}),
                         [](const testing::TestParamInfo<KindCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(ParseToken, FieldsMayEndAtTheTokenEndButNotPastIt) {
  const Bytes nt(24, 0x11);
  Bytes token = AuthenticateToken({}, nt, {}, ntlm_client::Utf16Le(u"U"), kNegotiateUnicode);
  EXPECT_EQ(ParseToken(token).error, TokenError::kNone);
  token.pop_back();  // the workstation name now ends one byte past the token
  EXPECT_EQ(ParseToken(token).error, TokenError::kFieldOutside);
}

// ShortAuthenticate lays out the older AUTHENTICATE whose header ends after WorkstationFields
// (52 bytes) or after an empty EncryptedRandomSessionKeyFields (60 bytes).
Bytes ShortAuthenticate(const Bytes& nt, const Bytes& user, size_t header) {
  const Bytes domain = ntlm_client::Utf16Le(u"D");
  const Bytes* payloads[] = {&nt, &domain, &user};
  Bytes token = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  Put32(&token, 3);
  PutField(&token, 0, static_cast<uint32_t>(header));  // no LM response
  uint32_t offset = static_cast<uint32_t>(header);
  for (const Bytes* p : payloads) {
    PutField(&token, p->size(), offset);
    offset += static_cast<uint32_t>(p->size());
  }
  PutField(&token, 0, offset);  // no workstation
  if (header == 60) {
    PutField(&token, 0, offset);
  }
  for (const Bytes* p : payloads) {
    token.insert(token.end(), p->begin(), p->end());
  }
  return token;
}

TEST(ParseToken, ShortLayoutsTakeTheChallengesFlags) {
  const Bytes nt(24, 0x11);
  for (const size_t header : {size_t{52}, size_t{60}}) {
    const Bytes token = ShortAuthenticate(nt, ntlm_client::Utf16Le(u"User"), header);
    const ParsedToken parsed = ParseToken(token, kNegotiateUnicode | kNegotiateKeyExchange);
    ASSERT_EQ(parsed.error, TokenError::kNone) << header;
    EXPECT_EQ(parsed.authenticate.header_size, header);
    EXPECT_FALSE(parsed.authenticate.has_flags);
    EXPECT_EQ(parsed.authenticate.flags, kNegotiateUnicode | kNegotiateKeyExchange);
    EXPECT_EQ(parsed.authenticate.nt_response, Held(nt));
    ASSERT_TRUE(NamesOf(parsed.authenticate));
    EXPECT_EQ(NamesOf(parsed.authenticate)->user, u"User");
    // The same bytes after a CHALLENGE in OEM: the names are OEM bytes.
    const ParsedToken oem = ParseToken(token, kNegotiateOem);
    ASSERT_EQ(oem.error, TokenError::kNone);
    EXPECT_FALSE(oem.authenticate.unicode);
  }
}

// Which character set an AUTHENTICATE's names are read in: a CHALLENGE that selected OEM decides
// (wget's AUTHENTICATE carries the Unicode flag over OEM names); after a Unicode CHALLENGE the
// AUTHENTICATE's own flags do.
TEST(ParseToken, TheNamesCharacterSet) {
  struct Case {
    const char* what;
    uint32_t challenge_flags;
    uint32_t authenticate_flags;
    bool unicode;
  };
  const Case cases[] = {
      {"OEM CHALLENGE, Unicode AUTHENTICATE (wget)", kNegotiateOem, kNegotiateUnicode, false},
      {"OEM CHALLENGE, OEM AUTHENTICATE", kNegotiateOem, kNegotiateOem, false},
      {"Unicode CHALLENGE, Unicode AUTHENTICATE", kNegotiateUnicode, kNegotiateUnicode, true},
      {"Unicode CHALLENGE, OEM AUTHENTICATE", kNegotiateUnicode, kNegotiateOem, false},
  };
  for (const Case& c : cases) {
    const Bytes user = c.unicode ? ntlm_client::Utf16Le(u"User") : Bytes{'U', 's', 'e', 'r'};
    const ParsedToken parsed = ParseToken(
        AuthenticateToken({}, Bytes(24, 0x11), {}, user, c.authenticate_flags), c.challenge_flags);
    ASSERT_EQ(parsed.error, TokenError::kNone) << c.what;
    EXPECT_EQ(parsed.authenticate.unicode, c.unicode) << c.what;
    ASSERT_TRUE(NamesOf(parsed.authenticate)) << c.what;
    EXPECT_EQ(NamesOf(parsed.authenticate)->user, u"User") << c.what;
  }
}

TEST(ParseToken, FieldsInsideTheHeaderAreRefused) {
  Bytes token =
      AuthenticateToken({}, Bytes(24, 0x11), {}, ntlm_client::Utf16Le(u"U"), kNegotiateUnicode);
  token[20 + 4] = 40;  // the NT response now starts at 40, inside the header
  token[20 + 5] = 0;
  EXPECT_EQ(ParseToken(token).error, TokenError::kOverlap);
}

TEST(ParseToken, AMicAnnouncedWithoutItsFieldIsRefused) {
  // An NTLMv2 response whose AV pairs hold MsvAvFlags with the MIC bit, in the 64-byte layout.
  Bytes nt(16 + 28, 0x01);
  Put16(&nt, 6);  // MsvAvFlags
  Put16(&nt, 4);
  Put32(&nt, kAvFlagMic);
  Put16(&nt, 0);  // MsvAvEOL
  Put16(&nt, 0);
  EXPECT_EQ(AvFlagsOf(nt), kAvFlagMic);
  const Bytes token = AuthenticateToken({}, nt, {}, ntlm_client::Utf16Le(u"U"), kNegotiateUnicode);
  EXPECT_EQ(ParseToken(token).error, TokenError::kMicMissing);
  // AV pairs that run past the response hold no flags.
  Bytes cut(nt.begin(), nt.end() - 6);
  EXPECT_EQ(AvFlagsOf(cut), 0u);
}

TEST(ParseToken, OemNamesAreAsciiOnly) {
  const Bytes nt(24, 0x11);
  ParsedToken ascii = ParseToken(AuthenticateToken({}, nt, {'D'}, {'U'}, kNegotiateOem));
  ASSERT_EQ(ascii.error, TokenError::kNone);
  ASSERT_TRUE(NamesOf(ascii.authenticate));
  EXPECT_EQ(NamesOf(ascii.authenticate)->user, u"U");
  ParsedToken latin = ParseToken(AuthenticateToken({}, nt, {'D'}, {0xfc}, kNegotiateOem));
  ASSERT_EQ(latin.error, TokenError::kNone);
  Record record{};
  EXPECT_EQ(BuildRecord(latin.authenticate, {}, 3, &record), RecordError::kOemNotAscii);
}

TEST(BuildRecord, NamesAndResponsesUpToTheirFields) {
  struct Case {
    const char* name;
    size_t user_units, domain_units, nt_size;
    RecordError want;
  };
  const Case cases[] = {
      {"largest that fit", 135, 63, 1024, RecordError::kNone},
      {"user of 136 units", 136, 1, 24, RecordError::kUserTooLong},
      {"domain of 64 units", 1, 64, 24, RecordError::kDomainTooLong},
      {"NT response of 1025 bytes", 1, 1, 1025, RecordError::kResponseTooLong},
      {"NT response of 23 bytes", 1, 1, 23, RecordError::kNoNtResponse},
  };
  for (const Case& c : cases) {
    AuthenticateMessage m;
    m.unicode = true;
    m.user = Held(ntlm_client::Utf16Le(std::u16string(c.user_units, u'u')));
    m.domain = Held(ntlm_client::Utf16Le(std::u16string(c.domain_units, u'd')));
    m.nt_response.assign(c.nt_size, 0x22);
    Record record{};
    EXPECT_EQ(BuildRecord(m, {}, 0, &record), c.want) << c.name;
    if (c.want == RecordError::kNone) {
      // The zero unit after the longest names still lies inside their fields.
      EXPECT_EQ(record[2732 + 270], 0);
      EXPECT_EQ(record[2732 + 271], 0);
      EXPECT_EQ(record[2604 + 126], 0);
    }
  }
}

TEST(BuildChallenge, FlagsAndTargetInformationOfEachSetting) {
  struct Case {
    ChallengeMode mode;
    bool ess, info;
  };
  for (const Case& c :
       {Case{ChallengeMode::kNtlmV2, true, true}, Case{ChallengeMode::kNtlm2, true, false},
        Case{ChallengeMode::kNtlmV1, false, false}}) {
    ChallengeOptions o;
    o.mode = c.mode;
    o.client_flags = kNegotiateUnicode | kNegotiateOem | kNegotiate128;
    o.server_challenge = {1, 2, 3, 4, 5, 6, 7, 8};
    o.timestamp = 0x0102030405060708ull;
    const host::Bytes m = BuildChallenge(o);
    ASSERT_GE(m.size(), 56u);
    EXPECT_EQ(std::memcmp(m.data(), "NTLMSSP\0\2\0\0\0", 12), 0);
    const uint32_t flags = Get32(m, 20);
    EXPECT_EQ((flags & kNegotiateExtendedSessionSecurity) != 0, c.ess);
    EXPECT_EQ((flags & kNegotiateTargetInfo) != 0, c.info);
    EXPECT_TRUE(flags & kNegotiateUnicode);
    EXPECT_TRUE(flags & kNegotiate128);
    EXPECT_EQ(Bytes(m.begin() + 24, m.begin() + 32), Bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    // TargetName: "DOMAIN" in UTF-16LE.
    const size_t name_len = m[12] | (m[13] << 8);
    const size_t name_at = Get32(m, 16);
    ASSERT_LE(name_at + name_len, m.size());
    EXPECT_EQ(Bytes(m.begin() + static_cast<ptrdiff_t>(name_at),
                    m.begin() + static_cast<ptrdiff_t>(name_at + name_len)),
              ntlm_client::Utf16Le(u"DOMAIN"));
    const size_t info_len = m[40] | (m[41] << 8);
    const size_t info_at = Get32(m, 44);
    ASSERT_LE(info_at + info_len, m.size());
    const Bytes info(m.begin() + static_cast<ptrdiff_t>(info_at),
                     m.begin() + static_cast<ptrdiff_t>(info_at + info_len));
    if (c.info) {
      const Bytes want = ntlm_client::TargetInfo({
          {ntlm_client::kMsvAvNbDomainName, ntlm_client::Utf16Le(u"DOMAIN")},
          {ntlm_client::kMsvAvNbComputerName, ntlm_client::Utf16Le(u"VESKAR")},
          {7, {8, 7, 6, 5, 4, 3, 2, 1}},  // MsvAvTimestamp
      });
      EXPECT_EQ(ntlm_client::Hex(info), ntlm_client::Hex(want));
    } else {
      EXPECT_TRUE(info.empty());
    }
  }
}

// The CHALLENGE honours the client's character set (MS-NLMP 3.2.5.1.1): OEM for a client that
// offers OEM and not Unicode, with the TargetName in that set; the AV pairs stay UTF-16. A client
// that announces a Version handles Unicode and gets it (python3-ntlm-auth offers only OEM so).
TEST(BuildChallenge, CharacterSetOfTheClient) {
  struct Case {
    const char* what;
    uint32_t client_flags;
    bool unicode;
  };
  const Bytes oem_target = {'D', 'O', 'M', 'A', 'I', 'N'};
  for (const Case& c : {Case{"Unicode only", kNegotiateUnicode, true},
                        Case{"both", kNegotiateUnicode | kNegotiateOem, true},
                        Case{"OEM only", kNegotiateOem, false},
                        Case{"OEM only, with a Version", kNegotiateOem | kNegotiateVersion, true},
                        Case{"neither", 0, true}}) {
    SCOPED_TRACE(c.what);
    ChallengeOptions o;
    o.client_flags = c.client_flags;
    const host::Bytes m = BuildChallenge(o);
    const uint32_t flags = Get32(m, 20);
    EXPECT_EQ((flags & kNegotiateUnicode) != 0, c.unicode);
    EXPECT_EQ((flags & kNegotiateOem) != 0, !c.unicode);
    const size_t name_len = m[12] | (m[13] << 8);
    const size_t name_at = Get32(m, 16);
    ASSERT_LE(name_at + name_len, m.size());
    EXPECT_EQ(Bytes(m.begin() + static_cast<ptrdiff_t>(name_at),
                    m.begin() + static_cast<ptrdiff_t>(name_at + name_len)),
              c.unicode ? ntlm_client::Utf16Le(u"DOMAIN") : oem_target);
    const size_t info_at = Get32(m, 44);
    ASSERT_LE(info_at + 10, m.size());
    // MsvAvNbDomainName, 12 bytes of UTF-16.
    EXPECT_EQ(Bytes(m.begin() + static_cast<ptrdiff_t>(info_at),
                    m.begin() + static_cast<ptrdiff_t>(info_at + 4)),
              Bytes({2, 0, 12, 0}));
  }
}

// The client's AUTHENTICATE in each layout is the hand-laid one of the 64-byte header, with the
// header grown by zero Version and MIC bytes (and every offset moved with it), or cut short.
TEST(BuildAuthenticate, IsTheHandLaidLayout) {
  const Bytes lm(24, 0x33);
  const Bytes nt(40, 0x44);
  const uint32_t flags = kNegotiateUnicode | kNegotiateNtlm | kNegotiateExtendedSessionSecurity;
  const Bytes hand = AuthenticateToken(lm, nt, ntlm_client::Utf16Le(u"Domain"),
                                       ntlm_client::Utf16Le(u"J\u00fcrgen"), flags);
  for (const size_t header :
       {kAuthenticateHeaderFlags, kAuthenticateHeaderVersion, kAuthenticateHeaderMic}) {
    SCOPED_TRACE(header);
    Bytes want = hand;
    const size_t grown = header - 64;
    want.insert(want.begin() + 64, grown, 0);
    for (size_t field = 12; field < 60; field += 8) {
      const uint32_t offset = Get32(want, field + 4) + static_cast<uint32_t>(grown);
      for (size_t i = 0; i < 4; ++i) {
        want[field + 4 + i] = static_cast<uint8_t>(offset >> (8 * i));
      }
    }
    AuthenticateFields fields;
    fields.flags = flags;
    fields.header_size = header;
    fields.lm_response = lm;
    fields.nt_response = nt;
    fields.domain = u"Domain";
    fields.user = u"J\u00fcrgen";
    fields.workstation = u"WS";
    EXPECT_EQ(ntlm_client::Hex(BuildAuthenticate(fields)), ntlm_client::Hex(want));
  }
}

TEST(BuildAuthenticate, ShortLayoutsCarryNoFlags) {
  const Bytes nt(24, 0x11);
  for (const size_t header : {kAuthenticateHeaderShort, kAuthenticateHeaderKey}) {
    SCOPED_TRACE(header);
    AuthenticateFields fields;
    fields.flags = kNegotiateUnicode;
    fields.header_size = header;
    fields.nt_response = nt;
    fields.user = u"User";
    const host::Bytes token = BuildAuthenticate(fields);
    ASSERT_EQ(token.size(), header + nt.size() + 8);
    EXPECT_EQ(Get32(token, 20 + 4), header);  // the NT response right after the header
    const ParsedToken parsed = ParseToken(token, kNegotiateUnicode);
    ASSERT_EQ(parsed.error, TokenError::kNone);
    EXPECT_EQ(parsed.authenticate.header_size, header);
    EXPECT_FALSE(parsed.authenticate.has_flags);
    EXPECT_EQ(parsed.authenticate.nt_response, Held(nt));
  }
}

TEST(BuildNegotiate, FlagsAndEmptyFields) {
  const uint32_t flags = kNegotiateUnicode | kNegotiateNtlm | kNegotiate56;  // 0x80000201
  const std::string fixed =
      "4e544c4d53535000"
      "01000000"
      "01020080" +
      std::string(32, '0');  // empty DomainNameFields, WorkstationFields
  EXPECT_EQ(ntlm_client::Hex(BuildNegotiate(flags, false)), fixed);
  EXPECT_EQ(ntlm_client::Hex(BuildNegotiate(flags, true)), fixed + std::string(16, '0'));
}

TEST(ReadChallenge, TheFieldsOfACHALLENGE) {
  ChallengeOptions o;
  o.client_flags = kNegotiateUnicode;
  o.server_challenge = {1, 2, 3, 4, 5, 6, 7, 8};
  o.timestamp = 0x0102030405060708ull;
  const host::Bytes m = BuildChallenge(o);
  const std::optional<ChallengeFields> read = ReadChallenge(m);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->flags, Get32(m, 20));
  EXPECT_EQ(read->server_challenge, o.server_challenge);
  const Bytes want = ntlm_client::TargetInfo({
      {ntlm_client::kMsvAvNbDomainName, ntlm_client::Utf16Le(u"DOMAIN")},
      {ntlm_client::kMsvAvNbComputerName, ntlm_client::Utf16Le(u"VESKAR")},
      {7, {8, 7, 6, 5, 4, 3, 2, 1}},  // MsvAvTimestamp
  });
  EXPECT_EQ(ntlm_client::Hex(read->target_info), ntlm_client::Hex(want));
  EXPECT_EQ(TimestampOf(read->target_info), 0x0102030405060708ull);

  struct Case {
    const char* what;
    size_t at;  // a byte changed, or the size kept when `value` < 0
    int value;
  };
  for (const Case& c :
       {Case{"cut inside TargetInfoFields", 47, -1}, Case{"no signature", 0, 'n'},
        Case{"an AUTHENTICATE's type", 8, 3}, Case{"target information past the end", 41, 0x7f}}) {
    host::Bytes broken = m;
    if (c.value < 0) {
      broken.resize(c.at);
    } else {
      broken[c.at] = static_cast<uint8_t>(c.value);
    }
    EXPECT_FALSE(ReadChallenge(broken)) << c.what;
  }
}

TEST(TimestampOf, OnlyAnEightByteMsvAvTimestampBeforeTheEnd) {
  const Bytes stamp = {8, 7, 6, 5, 4, 3, 2, 1};
  const Bytes name = ntlm_client::Utf16Le(u"D");
  EXPECT_EQ(TimestampOf(ntlm_client::TargetInfo({{2, name}, {7, stamp}})), 0x0102030405060708ull);
  EXPECT_FALSE(TimestampOf(ntlm_client::TargetInfo({{2, name}})));
  EXPECT_FALSE(TimestampOf(ntlm_client::TargetInfo({{7, {1, 2, 3, 4}}})));
  EXPECT_FALSE(TimestampOf({}));
  // A pair that runs past the end hides the timestamp after it.
  Bytes cut = ntlm_client::TargetInfo({{2, name}, {7, stamp}});
  cut[2] = 0x40;
  EXPECT_FALSE(TimestampOf(cut));
}

TEST(Base64, Rfc4648VectorsAndStrictDecoding) {
  const std::pair<const char*, const char*> vectors[] = {
      {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& [plain, encoded] : vectors) {
    const Bytes bytes(plain, plain + std::strlen(plain));
    EXPECT_EQ(EncodeBase64(bytes), encoded);
    EXPECT_EQ(DecodeBase64(encoded), Held(bytes)) << encoded;
  }
  for (const char* bad : {"", "Zg=", "Zg", "Z===", "Zm9v Yg==", "Zm9\nv", "Zm9v!A==", "=Zm9"}) {
    EXPECT_FALSE(DecodeBase64(bad)) << bad;
  }
  EXPECT_TRUE(DecodeBase64("Zm9vYmFy", 6));
  EXPECT_FALSE(DecodeBase64("Zm9vYmFy", 5));
}

}  // namespace
}  // namespace host::ntlmssp
