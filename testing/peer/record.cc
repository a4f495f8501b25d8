// Request records as the client-side counterpart sends them, and the replies it reads back.
#include <algorithm>
#include <cstring>

#include "ntlm_client.h"

namespace ntlm_client {
namespace {

// Each offset is the previous field's offset plus its width, so one changed width shifts
// everything after it: the response field at 40 takes 1024 bytes and puts the login name at 1064,
// then 512, 128, 272 and 32 bytes lead to the level at 2008, whose 4 bytes end the record at 2012.
// BuildRecord and ReadReply take their positions from this table or the extended one.
constexpr Layout kPreExtLayout = {
    .size = 2012,
    .domain_auth_flag = 0,
    .request = 4,
    .status = 8,
    .reserved1 = 12,
    .error_code = 16,
    .detail_code = 20,
    .reserved2 = 24,
    .server_challenge = 28,
    .nt_response_length = 36,
    .lm_response_length = std::nullopt,
    .nt_response = 40,
    .lm_response = std::nullopt,
    .login_name = 1064,
    .domain_name = 1576,
    .user_name = 1704,
    .session_key = 1976,
    .lm_compatibility_level = 2008,
};

// The second length field moves the NT response from 40 to 44, and the LM response adds 1024 bytes
// at 1068, so the fields from the login name on sit 1028 bytes later than in the pre-extended
// form.
constexpr Layout kExtLayout = {
    .size = 3040,
    .domain_auth_flag = 0,
    .request = 4,
    .status = 8,
    .reserved1 = 12,
    .error_code = 16,
    .detail_code = 20,
    .reserved2 = 24,
    .server_challenge = 28,
    .nt_response_length = 36,
    .lm_response_length = 40,
    .nt_response = 44,
    .lm_response = 1068,
    .login_name = 2092,
    .domain_name = 2604,
    .user_name = 2732,
    .session_key = 3004,
    .lm_compatibility_level = 3036,
};

// PutName writes `name` as UTF-16LE with its zero unit into the field at `at`; a name that leaves
// no room for the zero unit fills the field without one.
void PutName(Bytes& record, size_t at, size_t field_size, std::u16string_view name) {
  const Bytes le = Utf16Le(name);
  // In the 128-byte domain field, 63 units take 126 bytes and leave room for the zero unit, while
  // 64 units fill it. The field sizes are even, so a cut never splits a unit.
  const size_t n = std::min(le.size(), field_size);
  if (n != 0) {
    std::memcpy(record.data() + at, le.data(), n);
  }
  if (n + 2 <= field_size) {
    record[at + n] = 0;
    record[at + n + 1] = 0;
  }
}

void PutResponse(Bytes& record, size_t at, const Bytes& response) {
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes. The
  // field then keeps the zeros BuildRecord started with.
  if (response.empty()) {
    return;
  }
  std::memcpy(record.data() + at, response.data(), std::min(response.size(), kResponseFieldSize));
}

Bytes DefaultTargetInfo(const Login& login) {
  return TargetInfo(
      {{kMsvAvNbDomainName, Utf16Le(login.domain)}, {kMsvAvNbComputerName, Utf16Le(u"Server")}});
}

// KeyOf supplies the key, so Login::key also decides which password hash an NTLMv2 or LMv2 login
// rests on.
Hash16 V2HashOf(const Login& login) {
  return NtowfV2(KeyOf(login), login.user, login.domain, login.upper);
}

template <size_t N>
Bytes ToBytes(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

}  // namespace

const Layout& LayoutOf(Form form) {
  return form == Form::kPreExt ? kPreExtLayout : kExtLayout;
}

int32_t LoadLe32(const uint8_t* p) {
  // The bytes are widened to unsigned before shifting, because a top byte of 0x80 or more moved up
  // by 24 would not fit a signed int.
  const uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                     (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
  return static_cast<int32_t>(v);
}

void StoreLe32(uint8_t* p, int32_t value) {
  // The unsigned copy gives negative values their two's complement bytes: -1 is stored as ff ff ff
  // ff.
  const auto v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<uint8_t>((v >> (8 * i)) & 0xff);
  }
}

const char* KindName(Kind kind) {
  switch (kind) {
    case Kind::kLm:
      return "LM";
    case Kind::kNtlmV1:
      return "NTLMv1";
    case Kind::kNtlm2Session:
      return "NTLM2";
    case Kind::kNtlmV2:
      return "NTLMv2";
    case Kind::kLmV2:
      return "LMv2";
    case Kind::kPreNtLmHash:
      return "preNT-LM";
    case Kind::kRaw:
      return "raw";
  }
  return "?";
}

// Responses, V2HashOf and ExpectedSessionKey all obtain the key here, which keeps a login's
// responses and its expected session key on the same hash.
Hash16 KeyOf(const Login& login) {
  KeySource source = (login.kind == Kind::kLm || login.kind == Kind::kPreNtLmHash)
                         ? KeySource::kLmHash
                         : KeySource::kNtHash;
  if (login.key) {
    source = *login.key;
  }
  return source == KeySource::kLmHash ? LmHash(login.password) : NtHash(login.password);
}

ResponsePair Responses(const Login& login) {
  const Challenge& server = login.server_challenge;
  const Challenge& client = login.client_challenge;
  switch (login.kind) {
    // One branch serves both kinds because KeyOf has already chosen between the LM and the NT
    // hash. The LM half ignores Login::key and is computed from the LM hash regardless.
    case Kind::kLm:
    case Kind::kNtlmV1:
      return {ToBytes(DesL(KeyOf(login), server)),
              ToBytes(LmResponse(LmHash(login.password), server))};
    case Kind::kNtlm2Session:
      return {ToBytes(Ntlm2SessionResponse(KeyOf(login), server, client)),
              ToBytes(Ntlm2SessionLmResponse(client))};
    case Kind::kNtlmV2: {
      const Hash16 v2 = V2HashOf(login);
      const Bytes blob =
          NtlmV2Blob(login.timestamp, client,
                     login.target_info ? *login.target_info : DefaultTargetInfo(login));
      // Both halves share one NTLMv2 hash, and the proof covers exactly the blob that is sent
      // after it.
      return {NtlmV2Response(v2, server, blob), ToBytes(LmV2Response(v2, server, client))};
    }
    case Kind::kLmV2: {
      const Bytes lmv2 = ToBytes(LmV2Response(V2HashOf(login), server, client));
      return {lmv2, lmv2};
    }
    case Kind::kPreNtLmHash: {
      const Bytes hash = ToBytes(KeyOf(login));
      return {hash, hash};
    }
    case Kind::kRaw:
      return {login.nt_response, login.lm_response};
  }
  return {};
}

Bytes BuildRecord(const Login& login) {
  const Layout& layout = LayoutOf(login.form);
  // Starting from zeros matters: the two reserved fields are not written below, and names and
  // responses shorter than their fields leave the rest untouched.
  Bytes record(layout.size, 0);
  uint8_t* p = record.data();
  const ResponsePair responses = Responses(login);

  StoreLe32(p + layout.domain_auth_flag, login.domain_auth_flag);
  StoreLe32(p + layout.request, login.request);
  StoreLe32(p + layout.status, login.status);
  StoreLe32(p + layout.error_code, login.error_code);
  StoreLe32(p + layout.detail_code, login.detail_code);
  std::memcpy(p + layout.server_challenge, login.server_challenge.data(), 8);
  // The length comes from the uncut response or from the override, so it can differ from the
  // number of bytes stored: a 1500-byte response writes 1500 but only 1024 bytes are copied.
  StoreLe32(p + layout.nt_response_length,
            login.nt_response_length.value_or(static_cast<int32_t>(responses.nt.size())));
  PutResponse(record, layout.nt_response, responses.nt);
  // The two optional LM offsets are set together in the extended layout and absent together in the
  // other, so testing one covers both dereferences.
  if (layout.lm_response) {
    StoreLe32(p + *layout.lm_response_length,
              login.lm_response_length.value_or(static_cast<int32_t>(responses.lm.size())));
    PutResponse(record, *layout.lm_response, responses.lm);
  }
  PutName(record, layout.login_name, kLoginNameFieldSize, login.login_name.value_or(login.user));
  PutName(record, layout.domain_name, kDomainNameFieldSize, login.domain);
  PutName(record, layout.user_name, kUserNameFieldSize, login.user);
  std::memcpy(p + layout.session_key, login.session_key.data(), login.session_key.size());
  StoreLe32(p + layout.lm_compatibility_level, login.lm_compatibility_level);
  return record;
}

SessionKey ExpectedSessionKey(const Login& login) {
  if (login.kind == Kind::kNtlmV2 || login.kind == Kind::kLmV2) {
    const Bytes nt = Responses(login).nt;
    Hash16 proof;
    // Both kinds begin with the 16-byte HMAC, followed by the blob or by the 8-byte client
    // challenge, so the copy stays in bounds.
    std::copy_n(nt.begin(), 16, proof.begin());
    return V2SessionKey(V2HashOf(login), proof);
  }
  const Hash16 candidate = KeyOf(login);
  if (login.form == Form::kPreExt) {
    return PreExtSessionKey(candidate);
  }
  // The bytes are read from the built record rather than from Responses because a raw LM response
  // may be shorter than 8 bytes. The record pads it with zeros: a 3-byte response yields those 3
  // bytes and five zeros.
  const Bytes record = BuildRecord(login);
  const std::span<const uint8_t, 8> lm_start(record.data() + *kExtLayout.lm_response, 8);
  return ExtSessionKey(candidate, login.server_challenge, lm_start);
}

Reply ReadReply(Form form, std::span<const uint8_t> record) {
  const Layout& layout = LayoutOf(form);
  Reply reply{};
  // A short record gives an all-zero reply, whose status 0 equals neither kStatusFailed nor
  // kStatusAuthenticated.
  if (record.size() < layout.size) {
    return reply;
  }
  const uint8_t* p = record.data();
  reply.status = LoadLe32(p + layout.status);
  reply.error_code = LoadLe32(p + layout.error_code);
  reply.detail_code = LoadLe32(p + layout.detail_code);
  std::memcpy(reply.session_key.data(), p + layout.session_key, reply.session_key.size());
  return reply;
}

}  // namespace ntlm_client
