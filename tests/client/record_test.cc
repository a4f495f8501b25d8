// Request records built by the client: every field at its offset, little-endian, and the responses
// of each kind in the places a real client puts them.
#include <gtest/gtest.h>

#include <string>

#include "ntlm_client.h"

namespace ntlm_client {
namespace {

// Offsets and sizes as the record layout tables give them, written out here on their own.
struct Field {
  const char* name;
  size_t offset;
  size_t size;
};
// Each offset is the previous offset plus the previous size, with no padding: loginName is at 40 +
// 1024 = 1064. The last field ends at 2008 + 4 = 2012, the record size.
constexpr Field kPreExtFields[] = {
    {"domainAuthFlag", 0, 4}, {"request", 4, 4},          {"status", 8, 4},
    {"reserved1", 12, 4},     {"errorCode", 16, 4},       {"detailCode", 20, 4},
    {"reserved2", 24, 4},     {"serverChallenge", 28, 8}, {"ntResponseLength", 36, 4},
    {"ntResponse", 40, 1024}, {"loginName", 1064, 512},   {"domainName", 1576, 128},
    {"userName", 1704, 272},  {"sessionKey", 1976, 32},   {"LMCompatibilityLevel", 2008, 4},
};
// The extra length at 40 moves ntResponse to 44, and the 1024 bytes of lmResponse move the names
// further: loginName goes from 1064 to 1064 + 4 + 1024 = 2092. The record grows by the same 1028
// bytes, to 3040.
constexpr Field kExtFields[] = {
    {"domainAuthFlag", 0, 4},
    {"request", 4, 4},
    {"status", 8, 4},
    {"reserved1", 12, 4},
    {"errorCode", 16, 4},
    {"detailCode", 20, 4},
    {"reserved2", 24, 4},
    {"serverChallenge", 28, 8},
    {"ntResponseLength", 36, 4},
    {"lmResponseLength", 40, 4},
    {"ntResponse", 44, 1024},
    {"lmResponse", 1068, 1024},
    {"loginName", 2092, 512},
    {"domainName", 2604, 128},
    {"userName", 2732, 272},
    {"sessionKey", 3004, 32},
    {"LMCompatibilityLevel", 3036, 4},
};

const Field& FieldOf(std::span<const Field> fields, std::string_view name) {
  for (const Field& f : fields) {
    if (name == f.name) {
      return f;
    }
  }
  // An unknown name fails the test without stopping it, so a valid reference still has to come
  // back; the first entry serves for that, and whatever is compared with it afterwards means
  // nothing.
  ADD_FAILURE() << "no field " << name;
  return fields[0];
}

// FieldHex renders `size` bytes of `record` from `offset`, or fewer when `size` says so.
std::string FieldHex(const Bytes& record, const Field& field, size_t size = 0) {
  // A size of 0 selects the whole field. The size may also exceed the field, and nothing checks it
  // against the record, so the caller must keep offset plus size inside the buffer.
  return Hex(std::span<const uint8_t>(record.data() + field.offset, size ? size : field.size));
}

// A login whose every field is distinctive.
Login DistinctLogin(Form form) {
  Login login;
  login.form = form;
  // With this kind the two responses below land in the record as given, with their own lengths,
  // and are not computed from a password.
  login.kind = Kind::kRaw;
  login.user = u"Us\u00e9r";
  login.domain = u"Dom";
  login.login_name = u"cn=x";
  login.server_challenge = {0xf0, 0xe1, 0xd2, 0xc3, 0xb4, 0xa5, 0x96, 0x87};
  login.lm_compatibility_level = -2;
  login.nt_response = {0x11, 0x22, 0x33};
  login.lm_response = {0x44, 0x55};
  login.domain_auth_flag = 0x01020304;
  login.request = 0x05060708;
  login.status = 0x090a0b0c;
  login.error_code = -222;
  login.detail_code = 0x7f000001;
  // Fills the key with c0 to df, so a shifted, reversed or shortened copy shows up in the
  // comparison.
  for (size_t i = 0; i < login.session_key.size(); ++i) {
    login.session_key[i] = static_cast<uint8_t>(0xc0 + i);
  }
  return login;
}

// Checks one record against either table. Short fields are read a little past their content, so
// the zero fill behind a response or a name is checked along with the value.
void ExpectDistinctFields(const Bytes& record, std::span<const Field> fields, bool ext) {
  auto at = [&](const char* name, size_t size = 0) {
    return FieldHex(record, FieldOf(fields, name), size);
  };
  EXPECT_EQ(at("domainAuthFlag"), "04030201");
  EXPECT_EQ(at("request"), "08070605");
  EXPECT_EQ(at("status"), "0c0b0a09");
  EXPECT_EQ(at("reserved1"), "00000000");
  // -222 is 0xffffff22 in two's complement, so its low byte 22 comes first.
  EXPECT_EQ(at("errorCode"), "22ffffff");
  EXPECT_EQ(at("detailCode"), "0100007f");
  EXPECT_EQ(at("reserved2"), "00000000");
  EXPECT_EQ(at("serverChallenge"), "f0e1d2c3b4a59687");
  EXPECT_EQ(at("ntResponseLength"), "03000000");
  // Three response bytes were given; the fourth one read must be zero.
  EXPECT_EQ(at("ntResponse", 4), "11223300");
  // The LM fields exist in the extended table only; looking them up in the other one would report
  // a failure.
  if (ext) {
    EXPECT_EQ(at("lmResponseLength"), "02000000");
    EXPECT_EQ(at("lmResponse", 3), "445500");
  }
  EXPECT_EQ(at("loginName", 10), "63006e003d0078000000");
  EXPECT_EQ(at("domainName", 8), "44006f006d000000");
  // Four units take eight bytes, the accented letter being e900 with its low byte first, and the
  // last two bytes are the zero unit.
  EXPECT_EQ(at("userName", 10), "55007300e90072000000");
  EXPECT_EQ(at("sessionKey"), "c0c1c2c3c4c5c6c7c8c9cacbcccdcecfd0d1d2d3d4d5d6d7d8d9dadbdcdddedf");
  EXPECT_EQ(at("LMCompatibilityLevel"), "feffffff");
}

TEST(ClientBuildRecord, PreExtFieldsAtTheirOffsets) {
  const Bytes record = BuildRecord(DistinctLogin(Form::kPreExt));
  // Has to stop the test on a mismatch, because the field checks that follow read at fixed offsets
  // without looking at the size.
  ASSERT_EQ(record.size(), 2012u);
  ExpectDistinctFields(record, kPreExtFields, false);
}

TEST(ClientBuildRecord, ExtFieldsAtTheirOffsets) {
  const Bytes record = BuildRecord(DistinctLogin(Form::kExt));
  ASSERT_EQ(record.size(), 3040u);
  ExpectDistinctFields(record, kExtFields, true);
}

// Compares the offsets the client builds records with against the tables written by hand above, so
// that an error in one is not repeated in the other.
TEST(ClientBuildRecord, LayoutAgreesWithTheTables) {
  const Layout& pre = LayoutOf(Form::kPreExt);
  const Layout& ext = LayoutOf(Form::kExt);
  EXPECT_EQ(pre.nt_response, FieldOf(kPreExtFields, "ntResponse").offset);
  EXPECT_EQ(pre.session_key, FieldOf(kPreExtFields, "sessionKey").offset);
  EXPECT_FALSE(pre.lm_response.has_value());
  EXPECT_EQ(ext.lm_response, FieldOf(kExtFields, "lmResponse").offset);
  EXPECT_EQ(ext.user_name, FieldOf(kExtFields, "userName").offset);
  EXPECT_EQ(ext.lm_compatibility_level, FieldOf(kExtFields, "LMCompatibilityLevel").offset);
}

TEST(ClientBuildRecord, LengthOverridesKeepTheResponse) {
  // A Login left at its defaults carries the published example's password and challenges, which is
  // why the response expected below is the published one.
  Login login;
  login.form = Form::kExt;
  login.kind = Kind::kNtlm2Session;
  // The overrides change only the length fields, 17 being 11000000 and 7 being 07000000. All 24
  // bytes of the response are still written, so a record can claim a length that differs from its
  // content.
  login.nt_response_length = 17;
  login.lm_response_length = 7;
  const Bytes record = BuildRecord(login);
  EXPECT_EQ(FieldHex(record, FieldOf(kExtFields, "ntResponseLength")), "11000000");
  EXPECT_EQ(FieldHex(record, FieldOf(kExtFields, "lmResponseLength")), "07000000");
  EXPECT_EQ(FieldHex(record, FieldOf(kExtFields, "ntResponse"), 24),
            "7537f803ae367128ca458204bde7caf81e97ed2683267232");
}

TEST(ClientBuildRecord, NameFillingItsFieldHasNoZeroUnit) {
  Login login;
  login.domain = std::u16string(64, u'D');  // 128 bytes: the whole field
  login.user = std::u16string(135, u'U');   // 270 bytes and the zero unit
  const Bytes record = BuildRecord(login);
  // The field is 128 bytes or 256 hex digits, so position 252 starts the last unit, which is a D
  // and not a zero.
  EXPECT_EQ(FieldHex(record, FieldOf(kPreExtFields, "domainName")).substr(252), "4400");
  // The field is 272 bytes or 544 digits; the last eight digits are the final U and the zero unit
  // that still fits.
  EXPECT_EQ(FieldHex(record, FieldOf(kPreExtFields, "userName")).substr(536), "55000000");
}

// Each kind against the example's published responses (MS-NLMP 4.2.2 to 4.2.4): what lands in
// ntResponse and lmResponse, with their lengths.
struct KindCase {
  const char* name;
  Kind kind;
  // Without a value the kind uses its usual hash. The rows that set it show the other one: an
  // NTLMv1 login keyed with the LM hash sends the same bytes as an LM login.
  std::optional<KeySource> key;
  const char* nt;
  const char* lm;  // extended form only
};
constexpr char kNtlmV2Response[] =
    "68cd0ab851e51c96aabc927bebef6a1c"
    "01010000000000000000000000000000aaaaaaaaaaaaaaaa00000000"
    "02000c0044006f006d00610069006e0001000c00530065007200760065007200"
    "0000000000000000";
// The pre-NT rows carry the bare 16-byte hash, into which no challenge enters; the lmv2 row puts
// the 24-byte LMv2 response into both fields.
const KindCase kKindCases[] = {
    {"lm", Kind::kLm, std::nullopt, "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13",
     "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"},
    {"ntlmv1", Kind::kNtlmV1, std::nullopt, "67c43011f30298a2ad35ece64f16331c44bdbed927841f94",
     "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"},
    {"ntlmv1_from_lm_hash", Kind::kNtlmV1, KeySource::kLmHash,
     "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13",
     "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13"},
    {"ntlm2", Kind::kNtlm2Session, std::nullopt, "7537f803ae367128ca458204bde7caf81e97ed2683267232",
     "aaaaaaaaaaaaaaaa00000000000000000000000000000000"},
    {"ntlmv2", Kind::kNtlmV2, std::nullopt, kNtlmV2Response,
     "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"},
    {"lmv2", Kind::kLmV2, std::nullopt, "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa",
     "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"},
    {"pre_nt_lm", Kind::kPreNtLmHash, std::nullopt, "e52cac67419a9a224a3b108f3fa6cb6d",
     "e52cac67419a9a224a3b108f3fa6cb6d"},
    {"pre_nt_nt_hash", Kind::kPreNtLmHash, KeySource::kNtHash, "a4f49c406510bdcab6824ee7c30fd852",
     "a4f49c406510bdcab6824ee7c30fd852"},
};

TEST(ClientBuildRecord, ResponsesOfEachKind) {
  for (const KindCase& c : kKindCases) {
    for (Form form : {Form::kPreExt, Form::kExt}) {
      SCOPED_TRACE(std::string(c.name) + (form == Form::kExt ? " ext" : " pre-ext"));
      Login login;
      login.form = form;
      login.kind = c.kind;
      login.key = c.key;
      const Bytes record = BuildRecord(login);
      const bool ext = form == Form::kExt;
      // The two tables are arrays of different lengths, hence different types, so one side of the
      // choice is converted to a span to give both a common type.
      const Field& nt =
          FieldOf(ext ? std::span<const Field>(kExtFields) : kPreExtFields, "ntResponse");
      const Field& nt_length =
          FieldOf(ext ? std::span<const Field>(kExtFields) : kPreExtFields, "ntResponseLength");
      // Two hex digits make one byte: 48 digits give a size of 24, and the NTLMv2 text gives 84.
      const size_t nt_size = std::string_view(c.nt).size() / 2;
      // Reads one byte more than the response and expects it to be zero, so a response that is too
      // long is caught as well as a wrong one.
      EXPECT_EQ(FieldHex(record, nt, nt_size + 1), std::string(c.nt) + "00");
      EXPECT_EQ(LoadLe32(record.data() + nt_length.offset), static_cast<int32_t>(nt_size));
      if (ext) {
        const size_t lm_size = std::string_view(c.lm).size() / 2;
        EXPECT_EQ(FieldHex(record, FieldOf(kExtFields, "lmResponse"), lm_size + 1),
                  std::string(c.lm) + "00");
        EXPECT_EQ(LoadLe32(record.data() + FieldOf(kExtFields, "lmResponseLength").offset),
                  static_cast<int32_t>(lm_size));
      }
    }
  }
}

// Expected session keys of accepted logins, from the example's published keys.
TEST(ClientExpectedSessionKey, FollowsFormKindAndKey) {
  Login login;
  login.kind = Kind::kNtlmV1;
  EXPECT_EQ(Hex(ExpectedSessionKey(login)),
            "d87262b0cde4b1cb7499becccdf10784a4f49c406510bdca0000000000000000");
  login.form = Form::kExt;
  login.kind = Kind::kNtlm2Session;
  EXPECT_EQ(Hex(ExpectedSessionKey(login)),
            "eb93429a8bd952f8b89c55b87f475edcd87262b0cde4b1cb7499becccdf10784");
  // An NTLMv2 login gives the same key in both forms: the 16-byte session base key, then 16 zero
  // bytes.
  for (Form form : {Form::kPreExt, Form::kExt}) {
    login.form = form;
    login.kind = Kind::kNtlmV2;
    EXPECT_EQ(Hex(ExpectedSessionKey(login)),
              "8de40ccadbc14a82f15cb0ad0de95ca300000000000000000000000000000000");
  }
  login.form = Form::kPreExt;
  login.kind = Kind::kPreNtLmHash;
  // Skips the first 16 bytes and compares the rest: eight bytes of the LM hash, which is this
  // kind's usual key, and eight zero bytes.
  EXPECT_EQ(Hex(ExpectedSessionKey(login)).substr(32), "e52cac67419a9a220000000000000000");
}

TEST(ClientReadReply, DecodesTheResultFields) {
  for (Form form : {Form::kPreExt, Form::kExt}) {
    // A request can stand in for a reply here because both have the same layout, and the result
    // fields already hold distinct values.
    const Bytes record = BuildRecord(DistinctLogin(form));
    const Reply reply = ReadReply(form, record);
    EXPECT_EQ(reply.status, 0x090a0b0c);
    EXPECT_EQ(reply.error_code, -222);
    EXPECT_EQ(reply.detail_code, 0x7f000001);
    EXPECT_EQ(reply.session_key, DistinctLogin(form).session_key);
  }
}

}  // namespace
}  // namespace ntlm_client
