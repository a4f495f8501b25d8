// The HTTP front end and the acceptor leave no client response in freed memory: every heap block
// freed while a request is answered is searched for a marker that only the response carries.
// Each case ends before the method runs (no library needed).
#include "wipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "acceptor/messages.h"
#include "base/directory.h"
#include "base/log.h"
#include "serve/http_auth.h"
#include "support/freed_blocks.h"

namespace {

// The first 16 bytes of every NT response below.
constexpr uint8_t kMarker[16] = {0xa7, 0x3c, 0x91, 0x5e, 0x0b, 0xd2, 0x66, 0xf4,
                                 0x18, 0x8d, 0x3a, 0xc9, 0x57, 0xe0, 0x2b, 0x7f};

// A password's UTF-16LE units: "Qz7#Lk2!".
constexpr uint8_t kPasswordUnits[16] = {'Q', 0, 'z', 0, '7', 0, '#', 0,
                                        'L', 0, 'k', 0, '2', 0, '!', 0};

// FreedHolding counts the freed blocks that held the marker or the password while `run` ran.
template <typename F>
int FreedHolding(F run) {
  return host::testing::FreedBlocksHolding({kMarker, kPasswordUnits}, run);
}

}  // namespace

namespace host {
namespace {

void Put16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(Bytes* b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v));
  Put16(b, static_cast<uint16_t>(v >> 16));
}

Bytes Negotiate() {
  Bytes t = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  Put32(&t, 1);
  Put32(&t, 0x00088207);
  t.resize(32, 0);
  return t;
}

// An NTLMv2 response: the marker as NTProofStr, the blob, and MsvAvFlags when `mic`.
Bytes NtlmV2Response(bool mic) {
  Bytes r(kMarker, kMarker + sizeof kMarker);
  r.insert(r.end(), {1, 1, 0, 0, 0, 0, 0, 0});
  r.resize(r.size() + 8 + 8 + 4, 0x11);  // timestamp, client challenge, reserved
  if (mic) {
    Put16(&r, 6);
    Put16(&r, 4);
    Put32(&r, 2);
  }
  Put16(&r, 0);
  Put16(&r, 0);
  return r;
}

// An AUTHENTICATE with a 64-byte header (no MIC field): LM, NT, domain, user, workstation and an
// empty session key.
Bytes Authenticate(const Bytes& nt, const Bytes& user) {
  const Bytes domain = {'D', 0};
  const Bytes fields[] = {Bytes(), nt, domain, user, Bytes()};
  Bytes t = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
  Put32(&t, 3);
  uint32_t offset = 64;
  for (const Bytes& f : fields) {
    Put16(&t, static_cast<uint16_t>(f.size()));
    Put16(&t, static_cast<uint16_t>(f.size()));
    Put32(&t, offset);
    offset += static_cast<uint32_t>(f.size());
  }
  Put16(&t, 0);
  Put16(&t, 0);
  Put32(&t, offset);
  Put32(&t, 0x00088205);
  for (const Bytes& f : fields) {
    t.insert(t.end(), f.begin(), f.end());
  }
  return t;
}

// DER with short lengths only (every token here is below 128 bytes of content... or uses 0x81).
Bytes Der(uint8_t tag, const Bytes& content) {
  Bytes out = {tag};
  if (content.size() >= 0x80) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes SpnegoInit(const Bytes& mech_token) {
  const Bytes ntlmssp_oid = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
  Bytes fields = Der(0xa0, Der(0x30, Der(0x06, ntlmssp_oid)));
  const Bytes token_field = Der(0xa2, Der(0x04, mech_token));
  fields.insert(fields.end(), token_field.begin(), token_field.end());
  return Der(0xa0, Der(0x30, fields));
}

Bytes SpnegoResp(const Bytes& response_token) {
  return Der(0xa1, Der(0x30, Der(0xa2, Der(0x04, response_token))));
}

struct Case {
  const char* name;
  const char* scheme;
  bool spnego;
  Bytes authenticate;
};

TEST(Wipe, NoFreedBlockHoldsTheClientsResponse) {
  log::SetEnabled(false);
  Bytes odd_user = {'U', 0, 'x'};
  const Case cases[] = {
      {"refused AUTHENTICATE (anonymous) in SPNEGO", "Negotiate", true,
       Authenticate(NtlmV2Response(false), Bytes())},
      {"UTF-16 user name of odd length", "NTLM", false,
       Authenticate(NtlmV2Response(false), odd_user)},
      {"MIC announced without a MIC field", "NTLM", false,
       Authenticate(NtlmV2Response(true), Bytes{'U', 0})},
  };
  const ntlmssp::AcceptorContext context;
  const HttpAuth auth(context);
  for (const Case& c : cases) {
    HttpConnectionAuth connection;
    const std::string scheme = std::string(c.scheme) + " ";
    const std::string first =
        scheme + ntlmssp::EncodeBase64(c.spnego ? SpnegoInit(Negotiate()) : Negotiate());
    const std::string second =
        scheme + ntlmssp::EncodeBase64(c.spnego ? SpnegoResp(c.authenticate) : c.authenticate);
    ASSERT_EQ(auth.Answer(first, connection, "test").status, 401) << c.name;
    int status = 0;
    const int found =
        FreedHolding([&] { status = auth.Answer(second, connection, "test").status; });
    EXPECT_NE(status, 200) << c.name;
    EXPECT_EQ(found, 0) << c.name << ": the response left in freed memory";
  }
  log::SetEnabled(true);
}

// The password answer of an account: its units are wiped by whoever runs the method, and no
// other copy of them may be freed on the way.
TEST(Wipe, PasswordAnswerLeavesNoCopy) {
  Account account;
  account.user = "User";
  account.password = "Qz7#Lk2!, and more of the password after the part searched for";
  const int found = FreedHolding([&] {
    framework::PasswordAnswer answer = account.Answer();
    SecureWipe(answer.units.data(), answer.units.size() * sizeof(uint16_t));
  });
  EXPECT_EQ(found, 0) << "password units left in freed memory";
}

}  // namespace
}  // namespace host
