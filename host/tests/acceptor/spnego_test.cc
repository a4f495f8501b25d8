// The SPNEGO codec against tokens assembled by hand from RFC 4178's ASN.1 (and against a table of
// malformed ones), the NTLM message signatures against the published MS-NLMP GSS_WrapEx examples
// (4.2.2.4, 4.2.3.4, 4.2.4.4), and both against a real gss-ntlmssp SPNEGO exchange captured at
// run time by spnego_peer.py.
#include "acceptor/spnego.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "ntlm_client.h"

namespace host::ntlmssp::spnego {
namespace {

// Hex decodes hexadecimal written in a test (blanks ignored) with the test peer's decoder.
Bytes Hex(std::string_view text) {
  const ntlm_client::Bytes bytes = ntlm_client::FromHex(text).value();
  return {bytes.begin(), bytes.end()};
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) {
    out.insert(out.end(), part.begin(), part.end());
  }
  return out;
}

std::span<const uint8_t, 16> Key16(const Bytes& key) {
  EXPECT_EQ(key.size(), 16U);
  return std::span<const uint8_t, 16>(key.data(), 16);
}

// Tokens laid out by hand. The mechTypes of a client offering NTLMSSP only, and Kerberos first.
const std::string kNtlmOid = "06 0a 2b 06 01 04 01 82 37 02 02 0a";
const std::string kKerberosOid = "06 09 2a 86 48 86 f7 12 01 02 02";
const std::string kMechTypesNtlm = "30 0c " + kNtlmOid;
const std::string kMechTypesBoth = "30 17 " + kKerberosOid + kNtlmOid;
// A stand-in NTLMSSP NEGOTIATE: the signature and message type.
const std::string kNegotiate = "4e 54 4c 4d 53 53 50 00 01 00 00 00";

// NegTokenInit { mechTypes [0], mechToken [2] }, bare.
const std::string kInitBare = "a0 22 30 20 a0 0e " + kMechTypesNtlm + " a2 0e 04 0c " + kNegotiate;
// The same inside the InitialContextToken with thisMech 1.3.6.1.5.5.2.
const std::string kInitFramed = "60 2c 06 06 2b 06 01 05 05 02 " + kInitBare;

TEST(SpnegoParse, NegTokenInitBareAndFramed) {
  for (const std::string& text : {kInitBare, kInitFramed}) {
    const std::optional<ClientToken> token = ParseClientToken(Hex(text));
    ASSERT_TRUE(token.has_value()) << text;
    EXPECT_TRUE(token->init);
    EXPECT_TRUE(token->offers_ntlm);
    EXPECT_TRUE(token->ntlm_first);
    EXPECT_EQ(token->mech_types, Hex(kMechTypesNtlm));
    ASSERT_TRUE(token->mech_token.has_value());
    EXPECT_EQ(*token->mech_token, Hex(kNegotiate));
    EXPECT_TRUE(IsRawNtlmssp(*token->mech_token));
    EXPECT_FALSE(token->mech_list_mic.has_value());
    EXPECT_FALSE(token->neg_state.has_value());
  }
}

TEST(SpnegoParse, NegTokenInitOptionalFields) {
  // Kerberos first, reqFlags (mutualFlag, replayFlag), mechToken, mechListMIC, and an extension
  // field [5] that is skipped.
  const std::string body = "a0 19 " + kMechTypesBoth + " a1 04 03 02 01 06" + " a2 0e 04 0c " +
                           kNegotiate + " a3 06 04 04 de ad be ef" + " a5 03 02 01 07";
  const std::string text = "a0 40 30 3e " + body;
  const std::optional<ClientToken> token = ParseClientToken(Hex(text));
  ASSERT_TRUE(token.has_value());
  EXPECT_TRUE(token->init);
  EXPECT_TRUE(token->offers_ntlm);
  EXPECT_FALSE(token->ntlm_first);
  EXPECT_EQ(token->mech_types, Hex(kMechTypesBoth));
  ASSERT_TRUE(token->mech_list_mic.has_value());
  EXPECT_EQ(*token->mech_list_mic, Hex("de ad be ef"));

  // Kerberos only, no mechToken: well-formed, but no NTLMSSP.
  const std::optional<ClientToken> kerberos =
      ParseClientToken(Hex("a0 11 30 0f a0 0d 30 0b " + kKerberosOid));
  ASSERT_TRUE(kerberos.has_value());
  EXPECT_FALSE(kerberos->offers_ntlm);
  EXPECT_FALSE(kerberos->mech_token.has_value());
}

TEST(SpnegoParse, NegTokenResp) {
  // { negState accept-incomplete, supportedMech NTLMSSP, responseToken, mechListMIC (16 bytes) }
  const std::string mic = "01 00 00 00 11 22 33 44 55 66 77 88 00 00 00 00";
  const std::string text = "a1 39 30 37 a0 03 0a 01 01 a1 0c " + kNtlmOid + " a2 0e 04 0c " +
                           kNegotiate + " a3 12 04 10 " + mic;
  const std::optional<ClientToken> token = ParseClientToken(Hex(text));
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(token->init);
  EXPECT_EQ(token->neg_state, NegState::kAcceptIncomplete);
  ASSERT_TRUE(token->supported_mech.has_value());
  EXPECT_EQ(*token->supported_mech, Hex(kNtlmOid));
  EXPECT_EQ(token->mech_token, Hex(kNegotiate));
  EXPECT_EQ(token->mech_list_mic, Hex(mic));
  EXPECT_TRUE(token->mech_types.empty());

  // The shortest: an empty SEQUENCE.
  const std::optional<ClientToken> empty = ParseClientToken(Hex("a1 02 30 00"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->neg_state.has_value());
  EXPECT_FALSE(empty->mech_token.has_value());
}

TEST(SpnegoParse, LongFormLengths) {
  // A 300-byte responseToken: two-octet lengths at every level.
  const Bytes payload(300, 0x5a);
  const Bytes text = Concat({Hex("a1 82 01 34 30 82 01 30 a2 82 01 2c 04 82 01 28"),
                             Bytes(payload.begin(), payload.begin() + 296)});
  const std::optional<ClientToken> token = ParseClientToken(text);
  ASSERT_TRUE(token.has_value());
  EXPECT_EQ(token->mech_token->size(), 296U);
}

TEST(SpnegoParse, RefusesMalformed) {
  struct Case {
    const char* why;
    std::string hex;
  };
  const std::string mech = " a0 0e " + kMechTypesNtlm;
  const Case cases[] = {
      {"empty input", ""},
      {"one byte", "a0"},
      {"indefinite length", "a0 80 30 10" + mech + " 00 00"},
      // Read as "the rest of the input", an indefinite length would make these well-formed.
      {"indefinite length to the end", "a0 80 30 10" + mech},
      {"indefinite length of the inner SEQUENCE", "a0 12 30 80" + mech},
      {"indefinite length inside an extension", "a0 16 30 14" + mech + " a5 02 30 80"},
      {"long form inside an extension", "a0 17 30 15" + mech + " a5 03 04 81 00"},
      {"long form for a short length", "a0 81 12 30 10" + mech},
      {"leading zero length octet", "a0 82 00 12 30 10" + mech},
      {"five length octets", "a0 85 00 00 00 00 12 30 10" + mech},
      {"length past the end", "a0 13 30 10" + mech},
      {"inner length past its parent", "a0 10 30 11" + mech},
      {"trailing garbage after the token", "a0 12 30 10" + mech + " 00"},
      {"trailing garbage inside a field", "a0 14 30 12 a0 10 " + kMechTypesNtlm + " 05 00"},
      {"no mechTypes", "a0 10 30 0e a2 0c 04 0a 4e 54 4c 4d 53 53 50 00 01 00"},
      {"fields out of order", "a0 22 30 20 a2 0e 04 0c " + kNegotiate + " a0 0e " + kMechTypesNtlm},
      {"field repeated", "a0 22 30 20" + mech + mech},
      {"constructed OCTET STRING", "a0 24 30 22" + mech + " a2 10 24 0e 04 0c " + kNegotiate},
      {"primitive context tag", "a0 12 30 10 80 0e " + kMechTypesNtlm},
      {"universal tag among the fields", "a0 15 30 13" + mech + " 02 01 00"},
      {"high tag number", "a0 15 30 13" + mech + " bf 1f 00"},
      {"not an OID in mechTypes", "a0 08 30 06 a0 04 30 02 04 00"},
      {"empty OID", "a0 08 30 06 a0 04 30 02 06 00"},
      {"OID subidentifier with a leading 0x80", "a0 0a 30 08 a0 06 30 04 06 02 80 01"},
      {"OID ending mid-subidentifier", "a0 0a 30 08 a0 06 30 04 06 02 2b 86"},
      {"reqFlags not a BIT STRING", "a0 16 30 14" + mech + " a1 02 04 00"},
      {"reqFlags with 8 unused bits", "a0 17 30 15" + mech + " a1 03 03 01 08"},
      {"framed with another mechanism",
       "60 2c 06 06 2b 06 01 05 05 03 a0 22 30 20" + mech + " a2 0e 04 0c " + kNegotiate},
      {"framed NegTokenResp", "60 0c 06 06 2b 06 01 05 05 02 a1 02 30 00"},
      {"framed token with trailing bytes", "60 2e 06 06 2b 06 01 05 05 02 a0 22 30 20" + mech +
                                               " a2 0e 04 0c " + kNegotiate + " 00 00"},
      {"negState out of range", "a1 07 30 05 a0 03 0a 01 04"},
      {"negState of two octets", "a1 08 30 06 a0 04 0a 02 00 01"},
      {"negState not ENUMERATED", "a1 07 30 05 a0 03 02 01 01"},
      {"supportedMech not an OID", "a1 06 30 04 a1 02 04 00"},
      {"unknown choice [2]", "a2 02 30 00"},
      {"a bare SEQUENCE", "30 10" + mech},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(ParseClientToken(Hex(c.hex)).has_value()) << c.why << ": " << c.hex;
  }
}

TEST(SpnegoParse, RefusesEveryTruncation) {
  const std::string resp =
      "a1 1e 30 1c a0 03 0a 01 00 a2 0e 04 0c " + kNegotiate + " a3 05 04 03 01 02 03";
  for (const std::string& text : {kInitBare, kInitFramed, resp}) {
    const Bytes token = Hex(text);
    ASSERT_TRUE(ParseClientToken(token).has_value()) << text;
    for (size_t size = 0; size < token.size(); ++size) {
      EXPECT_FALSE(ParseClientToken(std::span(token).first(size)).has_value())
          << text << " cut to " << size;
    }
  }
}

TEST(SpnegoParse, RawNtlmssp) {
  EXPECT_TRUE(IsRawNtlmssp(Hex(kNegotiate)));
  EXPECT_FALSE(IsRawNtlmssp(Hex("4e 54 4c 4d 53 53 50")));
  EXPECT_FALSE(IsRawNtlmssp(Hex(kInitBare)));
}

TEST(SpnegoBuild, NegTokenRespLayouts) {
  struct Case {
    NegState state;
    bool ntlm;
    std::string token;
    std::string mic;
    std::string expected;
  };
  const std::string mic = "01 00 00 00 aa bb cc dd ee ff 00 11 00 00 00 00";
  const Case cases[] = {
      {NegState::kAcceptIncomplete, true, "01 02 03", "",
       "a1 1c 30 1a a0 03 0a 01 01 a1 0c " + kNtlmOid + " a2 05 04 03 01 02 03"},
      {NegState::kAcceptCompleted, false, "", mic, "a1 1b 30 19 a0 03 0a 01 00 a3 12 04 10 " + mic},
      {NegState::kReject, false, "", "", "a1 07 30 05 a0 03 0a 01 02"},
      {NegState::kRequestMic, false, "", "", "a1 07 30 05 a0 03 0a 01 03"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildNegTokenResp(c.state, c.ntlm, Hex(c.token), Hex(c.mic)), Hex(c.expected))
        << c.expected;
  }
}

TEST(SpnegoBuild, LongTokenRoundTrips) {
  const Bytes challenge(300, 0x42);
  const Bytes token = BuildNegTokenResp(NegState::kAcceptIncomplete, true, challenge, {});
  // 5 (negState) + 14 (supportedMech) + 308 ([2] with OCTET STRING, both with 0x82 lengths).
  EXPECT_EQ(Bytes(token.begin(), token.begin() + 8), Hex("a1 82 01 4b 30 82 01 47"));
  EXPECT_EQ(token.size(), 4U + 4U + 5U + 14U + 4U + 4U + 300U);
  const std::optional<ClientToken> parsed = ParseClientToken(token);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->neg_state, NegState::kAcceptIncomplete);
  EXPECT_EQ(parsed->supported_mech, Hex(kNtlmOid));
  EXPECT_EQ(parsed->mech_token, challenge);
}

// MS-NLMP 4.2.x.4 GSS_WrapEx examples: client-to-server, sequence number 0, the plaintext
// "Plaintext" in UTF-16LE, sealed and signed with one handle.
struct WrapExample {
  const char* section;
  std::string exported_session_key;
  uint32_t flags;
  std::string seal_key;  // empty where the document gives none
  std::string sign_key;
  std::string sealed;
  std::string signature;
};

const std::string kPlaintext = "50 00 6c 00 61 00 69 00 6e 00 74 00 65 00 78 00 74 00";
const std::string kRandomSessionKey = "55 55 55 55 55 55 55 55 55 55 55 55 55 55 55 55";

const WrapExample kWrapExamples[] = {
    // NTLMv1 without extended session security: the sealing key is the random session key.
    {"4.2.2.4", kRandomSessionKey, 0xe2028233, kRandomSessionKey, "",
     "56 fe 04 d8 61 f9 31 9a f0 d7 23 8a 2e 3b 4d 45 7f b8",
     "01 00 00 00 45 c8 44 e5 09 dc d1 df 2e 45 9d 36"},
    // NTLMv1 with client challenge (NTLM2 session): 56-bit, no key exchange; the exported key is
    // the key exchange key of 4.2.3.1.
    {"4.2.3.4", "eb 93 42 9a 8b d9 52 f8 b8 9c 55 b8 7f 47 5e dc", 0x820a8233,
     "04 dd 7f 01 4d 85 04 d2 65 a2 5c c8 6a 3a 7c 06",
     "60 e7 99 be 5c 72 fc 92 92 2a e8 eb e9 61 fb 8d",
     "a0 23 72 f6 53 02 73 f3 aa 1e b9 01 90 ce 52 00 c9 9d",
     "01 00 00 00 ff 2a eb 52 f6 81 79 3a 00 00 00 00"},
    // NTLMv2: 128-bit with key exchange, the checksum sealed after the message.
    {"4.2.4.4", kRandomSessionKey, 0xe28a8233, "59 f6 00 97 3c c4 96 0a 25 48 0a 7c 19 6e 4c 58",
     "47 88 dc 86 1b 47 82 f3 5d 43 fd 98 fe 1a 2d 39",
     "54 e5 01 65 bf 19 36 dc 99 60 20 c1 81 1b 0f 06 fb 5f",
     "01 00 00 00 7f b3 8e c5 c5 5d 49 76 00 00 00 00"},
};

TEST(NtlmSignature, PublishedWrapExamples) {
  for (const WrapExample& example : kWrapExamples) {
    SCOPED_TRACE(example.section);
    const Bytes key = Hex(example.exported_session_key);
    if (!example.seal_key.empty()) {
      EXPECT_EQ(SealKey(Key16(key), example.flags, Direction::kClientToServer),
                Hex(example.seal_key));
    }
    if (!example.sign_key.empty()) {
      const std::array<uint8_t, 16> sign = SignKey(Key16(key), Direction::kClientToServer);
      EXPECT_EQ(Bytes(sign.begin(), sign.end()), Hex(example.sign_key));
    }
    Bytes message = Hex(kPlaintext);
    MessageSecurity security(Key16(key), example.flags, Direction::kClientToServer);
    const std::array<uint8_t, 16> signature = security.Seal(0, message);
    EXPECT_EQ(message, Hex(example.sealed));
    EXPECT_EQ(Bytes(signature.begin(), signature.end()), Hex(example.signature));
  }
}

// The key strengths and directions the examples do not cover. Expected values: the weakened
// keys by hand from SEALKEY's definition, the MD5s by `openssl md5` over key || constant || NUL.
TEST(NtlmSignature, KeyDerivations) {
  const Bytes key = Hex(kRandomSessionKey);
  const Bytes counting = Hex("00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f");
  struct Case {
    const char* what;
    const Bytes* key;
    uint32_t flags;
    Direction direction;
    std::string seal_key;
  };
  const Case cases[] = {
      {"no ESS, LM_KEY, 56-bit", &counting, 0x80000080, Direction::kClientToServer,
       "00 01 02 03 04 05 06 a0"},
      {"no ESS, LM_KEY, 40-bit", &counting, 0x00000080, Direction::kServerToClient,
       "00 01 02 03 04 e5 38 b0"},
      {"no ESS, DATAGRAM, 56-bit", &counting, 0x80000040, Direction::kClientToServer,
       "00 01 02 03 04 05 06 a0"},
      {"no ESS, neither: the whole key", &counting, 0xa0000000, Direction::kClientToServer,
       "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
      {"ESS, 40-bit", &key, 0x00080000, Direction::kClientToServer,
       "42 f9 64 a4 71 09 1a 02 ff 4a 77 45 53 66 e4 e5"},
      {"ESS, 128-bit, server to client", &key, 0xa0080000, Direction::kServerToClient,
       "93 55 f3 a9 57 c1 58 3d 25 c4 c2 f1 1e 40 39 0e"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SealKey(Key16(*c.key), c.flags, c.direction), Hex(c.seal_key)) << c.what;
  }
  const std::array<uint8_t, 16> sign = SignKey(Key16(key), Direction::kServerToClient);
  EXPECT_EQ(Bytes(sign.begin(), sign.end()),
            Hex("d0 4d 6f 10 74 10 41 d1 d2 46 d6 41 88 d7 a8 ad"));
}

TEST(NtlmSignature, FreshHandleSignatures) {
  const Bytes plaintext = Hex(kPlaintext);
  // 4.2.3.4 seals no checksum (no key exchange): signing alone gives the published signature.
  const Bytes ntlm2_key = Hex(kWrapExamples[1].exported_session_key);
  std::array<uint8_t, 16> signature =
      Signature(Key16(ntlm2_key), 0x820a8233, Direction::kClientToServer, 0, plaintext);
  EXPECT_EQ(Bytes(signature.begin(), signature.end()), Hex(kWrapExamples[1].signature));
  // 4.2.4.4 without KEY_EXCH: the unsealed HMAC_MD5 checksum the document gives.
  const Bytes v2_key = Hex(kRandomSessionKey);
  signature =
      Signature(Key16(v2_key), 0xe28a8233 & ~0x40000000U, Direction::kClientToServer, 0, plaintext);
  EXPECT_EQ(Bytes(signature.begin(), signature.end()),
            Hex("01 00 00 00 70 35 28 51 f2 56 43 09 00 00 00 00"));
  // The sequence number is part of the HMAC input and of the signature.
  signature = Signature(Key16(ntlm2_key), 0x820a8233, Direction::kClientToServer, 1, plaintext);
  EXPECT_NE(Bytes(signature.begin(), signature.begin() + 12),
            Hex(kWrapExamples[1].signature.substr(0, 12 * 3)));
  EXPECT_EQ(Bytes(signature.begin() + 12, signature.end()), Hex("01 00 00 00"));
}

TEST(NtlmSignature, VerifyMechListMic) {
  const Bytes key = Hex(kWrapExamples[1].exported_session_key);
  const uint32_t flags = 0x820a8233;
  const Bytes message = Hex(kPlaintext);
  const Bytes good = Hex(kWrapExamples[1].signature);
  EXPECT_TRUE(VerifyMechListMic(Key16(key), flags, message, good));
  for (size_t at : {size_t{0}, size_t{4}, size_t{11}, size_t{12}, size_t{15}}) {
    Bytes bad = good;
    bad[at] ^= 0x01;
    EXPECT_FALSE(VerifyMechListMic(Key16(key), flags, message, bad)) << "byte " << at;
  }
  EXPECT_FALSE(VerifyMechListMic(Key16(key), flags, message, std::span(good).first(15)));
  EXPECT_FALSE(VerifyMechListMic(Key16(key), flags, message, {}));
  Bytes longer = good;
  longer.push_back(0);
  EXPECT_FALSE(VerifyMechListMic(Key16(key), flags, message, longer));
  const std::array<uint8_t, 16> server =
      Signature(Key16(key), flags, Direction::kServerToClient, 0, message);
  EXPECT_FALSE(VerifyMechListMic(Key16(key), flags, message, server));
}

// Without extended session security a signature is Version, RandomPad, Checksum and SeqNum; the
// pad is not compared, since clients write it sealed (MS-NLMP 4.2.2.4) or as zero (3.4.4.1's last
// step, and python3-ntlm-auth). 4.2.2.4's sealed message and signature unseal and verify with the
// pad as published and as zero; a change to any other byte is refused.
TEST(NtlmSignature, VerifyWithoutExtendedSessionSecurityLeavesThePadOut) {
  const WrapExample& example = kWrapExamples[0];
  const Bytes key = Hex(example.exported_session_key);
  const uint32_t flags = example.flags;
  const Bytes sealed = Hex(example.sealed);
  const Bytes published = Hex(example.signature);
  Bytes zero_pad = published;
  std::fill(zero_pad.begin() + 4, zero_pad.begin() + 8, 0);
  auto unseals = [&key, flags, &sealed](const Bytes& signature) {
    MessageSecurity security(Key16(key), flags, Direction::kClientToServer);
    Bytes message = sealed;
    const bool ok = security.Unseal(0, message, signature);
    EXPECT_EQ(message, Hex(kPlaintext));
    return ok;
  };
  EXPECT_TRUE(unseals(published));
  EXPECT_TRUE(unseals(zero_pad));
  for (size_t at = 0; at < published.size(); ++at) {
    Bytes changed = published;
    changed[at] ^= 0x80;
    EXPECT_EQ(unseals(changed), at >= 4 && at < 8) << "byte " << at;
  }
  // With extended session security every byte counts (4.2.3.4, a fresh handle).
  const WrapExample& ess = kWrapExamples[1];
  const Bytes ess_key = Hex(ess.exported_session_key);
  const Bytes ess_signature = Hex(ess.signature);
  for (size_t at = 0; at < ess_signature.size(); ++at) {
    Bytes changed = ess_signature;
    changed[at] ^= 0x80;
    EXPECT_FALSE(VerifyMechListMic(Key16(ess_key), ess.flags, Hex(kPlaintext), changed))
        << "byte " << at;
  }
}

// RunPeer runs spnego_peer.py at one LM_COMPAT_LEVEL and returns its name=HEX lines; empty when
// the peer is not installed (exit 77).
std::map<std::string, Bytes> RunPeer(int level, bool* skipped) {
  const std::string command =
      "timeout 60 /usr/bin/python3 " VESKAR_SPNEGO_PEER " " + std::to_string(level);
  FILE* pipe = popen(command.c_str(), "r");
  std::map<std::string, Bytes> lines;
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return lines;
  }
  std::string text;
  char buffer[4096];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) {
    text += buffer;
  }
  const int status = pclose(pipe);
  *skipped = WIFEXITED(status) && WEXITSTATUS(status) == 77;
  if (*skipped) {
    return lines;
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command << " failed: " << text;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      end = text.size();
    }
    const std::string line = text.substr(start, end - start);
    const size_t equals = line.find('=');
    if (equals != std::string::npos) {
      lines[line.substr(0, equals)] = Hex(line.substr(equals + 1));
    }
    start = end + 1;
  }
  return lines;
}

uint32_t Load32(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b.at(at) | (b.at(at + 1) << 8) | (b.at(at + 2) << 16)) |
         (static_cast<uint32_t>(b.at(at + 3)) << 24);
}

// gss-ntlmssp through the system's SPNEGO: its tokens parse, serve's NegTokenResps are byte for
// byte the ones its acceptor sends, and at level 3 (NTLMv2, which sends mechListMICs both ways)
// the client's MIC verifies under the acceptor's exported session key and the server's MIC is the
// one computed here.
TEST(SpnegoPeer, GssNtlmssp) {
  for (const int level : {0, 1, 2, 3}) {
    SCOPED_TRACE("LM_COMPAT_LEVEL " + std::to_string(level));
    bool skipped = false;
    std::map<std::string, Bytes> peer = RunPeer(level, &skipped);
    if (skipped) {
      GTEST_SKIP() << "python3-gssapi with gss-ntlmssp is not installed";
    }
    ASSERT_TRUE(peer.count("c0") && peer.count("s0") && peer.count("c1") && peer.count("s1") &&
                peer.count("key"));
    ASSERT_EQ(peer["key"].size(), 16U);

    const std::optional<ClientToken> init = ParseClientToken(peer["c0"]);
    ASSERT_TRUE(init.has_value());
    EXPECT_TRUE(init->init);
    EXPECT_TRUE(init->offers_ntlm);
    EXPECT_TRUE(init->ntlm_first);
    EXPECT_EQ(init->mech_types, Hex(kMechTypesNtlm));
    ASSERT_TRUE(init->mech_token.has_value());
    EXPECT_TRUE(IsRawNtlmssp(*init->mech_token));
    EXPECT_EQ(Load32(*init->mech_token, 8), 1U);

    // The acceptor's first answer, read with the same grammar, and rebuilt here.
    const std::optional<ClientToken> challenge = ParseClientToken(peer["s0"]);
    ASSERT_TRUE(challenge.has_value());
    EXPECT_EQ(challenge->neg_state, NegState::kAcceptIncomplete);
    EXPECT_EQ(challenge->supported_mech, Hex(kNtlmOid));
    ASSERT_TRUE(challenge->mech_token.has_value());
    EXPECT_EQ(Load32(*challenge->mech_token, 8), 2U);
    EXPECT_EQ(BuildNegTokenResp(NegState::kAcceptIncomplete, true, *challenge->mech_token, {}),
              peer["s0"]);

    const std::optional<ClientToken> auth = ParseClientToken(peer["c1"]);
    ASSERT_TRUE(auth.has_value());
    EXPECT_FALSE(auth->init);
    ASSERT_TRUE(auth->mech_token.has_value());
    const Bytes& authenticate = *auth->mech_token;
    EXPECT_EQ(Load32(authenticate, 8), 3U);
    const uint32_t flags = Load32(authenticate, 60);

    const std::optional<ClientToken> done = ParseClientToken(peer["s1"]);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->neg_state, NegState::kAcceptCompleted);
    const Bytes key = peer["key"];
    if (level < 3) {
      EXPECT_FALSE(auth->mech_list_mic.has_value());
      EXPECT_EQ(BuildNegTokenResp(NegState::kAcceptCompleted, false, {}, {}), peer["s1"]);
      continue;
    }
    ASSERT_TRUE(auth->mech_list_mic.has_value());
    const Bytes& mic = *auth->mech_list_mic;
    EXPECT_TRUE(VerifyMechListMic(Key16(key), flags, init->mech_types, mic));
    Bytes altered = mic;
    altered[6] ^= 0x40;
    EXPECT_FALSE(VerifyMechListMic(Key16(key), flags, init->mech_types, altered));
    const std::array<uint8_t, 16> server =
        Signature(Key16(key), flags, Direction::kServerToClient, 0, init->mech_types);
    EXPECT_EQ(done->mech_list_mic, Bytes(server.begin(), server.end()));
    EXPECT_EQ(BuildNegTokenResp(NegState::kAcceptCompleted, false, {}, server), peer["s1"]);
  }
}

}  // namespace
}  // namespace host::ntlmssp::spnego
