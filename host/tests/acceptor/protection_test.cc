// Extended protection: the AV pairs read from NTLMv2 responses the independent client builds, the
// channel bindings hash against values computed apart from this code (python3's hashlib over the
// flattened gss_channel_bindings_struct), and what each mode lets in.
#include "acceptor/protection.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "ntlm_client.h"

namespace host::ntlmssp {
namespace {

using Pairs = std::vector<ntlm_client::AvPair>;
using Binding = std::array<uint8_t, 16>;

constexpr uint16_t kAvTargetName = 9;
constexpr uint16_t kAvChannelBindings = 10;
constexpr uint16_t kAvFlags = 6;

// Writes each UTF-16 code unit low byte first, as NTLM carries strings, with no terminator:
// u"DOMAIN" becomes 12 bytes. A surrogate pair passes through as two units.
ntlm_client::Bytes Utf16(std::u16string_view text) {
  ntlm_client::Bytes out;
  for (const char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c & 0xff));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

// An NTLMv2 response (proof and blob) carrying `pairs`, as a client sends it.
ntlm_client::Bytes Response(const Pairs& pairs) {
  // ProtectionPairsOf gets only the finished response, without the hash or the server challenge,
  // so these fixed values merely fill out the layout.
  const ntlm_client::Hash16 v2_hash{};
  const ntlm_client::Challenge server{1, 2, 3, 4, 5, 6, 7, 8};
  const ntlm_client::Challenge client{8, 7, 6, 5, 4, 3, 2, 1};
  return ntlm_client::NtlmV2Response(
      v2_hash, server,
      ntlm_client::NtlmV2Blob(0x01d0000000000000ULL, client, ntlm_client::TargetInfo(pairs)));
}

// Counts up from `first`: Filled(1) is 1 to 16 and Filled(2) is 2 to 17, so those two differ in
// every byte and neither holds a zero.
Binding Filled(uint8_t first) {
  Binding b{};
  std::iota(b.begin(), b.end(), first);
  return b;
}

ntlm_client::Bytes BytesOf(const Binding& b) {
  return {b.begin(), b.end()};
}

TEST(ProtectionPairs, ReadFromTheClientsBlob) {
  const Binding sent = Filled(1);
  // The binding (id 10) comes before the target name (id 9), with other pairs ahead of both, so
  // the reader has to step over pairs it does not want and cannot count on ascending ids.
  const ProtectionPairs pairs =
      ProtectionPairsOf(Response({{ntlm_client::kMsvAvNbDomainName, Utf16(u"DOMAIN")},
                                  {kAvFlags, {2, 0, 0, 0}},
                                  {kAvChannelBindings, BytesOf(sent)},
                                  {kAvTargetName, Utf16(u"HTTP/host.example.org")}}));
  EXPECT_TRUE(pairs.ntlmv2);
  ASSERT_TRUE(pairs.channel_bindings);
  EXPECT_EQ(*pairs.channel_bindings, sent);
  ASSERT_TRUE(pairs.target_name);
  EXPECT_EQ(*pairs.target_name, u"HTTP/host.example.org");
}

// ntlmv2 reports whether the response and its pair list are well formed, not whether a pair was
// usable. An empty target name or a 3-byte binding therefore keeps it true and just reads as not
// sent, while a broken list clears it and yields neither value.
TEST(ProtectionPairs, AbsentEmptyOrMalformed) {
  struct Case {
    const char* name;
    ntlm_client::Bytes response;
    bool ntlmv2;
  };
  ntlm_client::Bytes truncated = Response({{kAvChannelBindings, BytesOf(Filled(1))}});
  // 16 bytes of proof, 28 of blob header, 4 of pair id and length, then 8 of the 16 value bytes
  // that the length announces.
  truncated.resize(16 + 28 + 4 + 8);  // the binding pair runs past the end
  ntlm_client::Bytes no_eol = Response({});
  // At 44 bytes this is still longer than the 24-byte NTLMv1 response below, so length alone must
  // not make a response count as NTLMv2.
  no_eol.resize(16 + 28);  // the blob header and no pairs, not even MsvAvEOL
  const Case cases[] = {
      {"no pairs", Response({}), true},
      {"an empty target name", Response({{kAvTargetName, {}}}), true},
      {"a binding of the wrong length", Response({{kAvChannelBindings, {1, 2, 3}}}), true},
      {"a pair past the end", truncated, false},
      {"no MsvAvEOL", no_eol, false},
      {"an NTLMv1 response", ntlm_client::Bytes(24, 0x11), false},
  };
  for (const Case& c : cases) {
    const ProtectionPairs pairs = ProtectionPairsOf(c.response);
    EXPECT_EQ(pairs.ntlmv2, c.ntlmv2) << c.name;
    EXPECT_FALSE(pairs.channel_bindings) << c.name;
    EXPECT_FALSE(pairs.target_name) << c.name;
  }
}

TEST(ChannelBindingsHash, AgainstAnIndependentComputation) {
  // python3: md5(b"\0" * 16 + struct.pack("<I", len(app)) + app), app = b"tls-server-end-point:"
  // + bytes(range(n)), for a SHA-256 (n = 32) and a SHA-384 (n = 48) certificate hash.
  struct Case {
    size_t size;
    const char* want;
  };
  for (const Case& c : {Case{32, "8f1214c9c9cab8dc3bf866da9aba57a7"},
                        Case{48, "97987e635e8710fe8eb4e56a60a0b621"}}) {
    // Only the certificate hash goes in; ChannelBindingsHash has to add the prefix and the struct
    // fields itself. For n = 32 the application data is 21 + 32 = 53 bytes, so MD5 runs over 16 +
    // 4 + 53 = 73 bytes.
    std::vector<uint8_t> end_point(c.size);
    std::iota(end_point.begin(), end_point.end(), uint8_t{0});
    const std::optional<Binding> hash = ChannelBindingsHash(end_point);
    ASSERT_TRUE(hash);
    EXPECT_EQ(ntlm_client::Hex(ntlm_client::Bytes(hash->begin(), hash->end())), c.want) << c.size;
  }
}

TEST(ServiceName, ClassAndHostWithoutRegardToCase) {
  struct Case {
    std::u16string_view client;
    const char* configured;
    bool matches;
  };
  // A port sent by the client is ignored when the configured name has none, but it must agree when
  // one is configured: 8443 passes against the bare host and fails against :443. Only digits count
  // as a port, so a bare colon or ":x1" fails. The host must match to its end, not just as a
  // prefix.
  const Case cases[] = {
      {u"HTTP/host.example.org", "HTTP/host.example.org", true},
      {u"http/HOST.Example.org", "HTTP/host.example.org", true},
      {u"HTTP/host.example.org:8443", "HTTP/host.example.org", true},
      {u"HTTP/host.example.org:8443", "HTTP/host.example.org:443", false},
      {u"HTTP/host.example.org:", "HTTP/host.example.org", false},
      {u"HTTP/host.example.org:x1", "HTTP/host.example.org", false},
      {u"HTTP/host.example.com", "HTTP/host.example.org", false},
      {u"CIFS/host.example.org", "HTTP/host.example.org", false},
      {u"HTTP/host.example.org.evil", "HTTP/host.example.org", false},
      {u"HTTP/h\u0130st", "HTTP/hist", false},  // no case folding beyond ASCII
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ServiceNameMatches(c.client, c.configured), c.matches) << c.configured;
  }
}

TEST(CheckProtection, WhatEachModeLetsIn) {
  const Binding channel = Filled(1);
  const Binding other = Filled(2);
  // A binding of all zeros counts as none sent: kAccept lets it in and kRequire refuses it as
  // missing, not as different.
  const Binding zeros{};
  struct Case {
    const char* name;
    ProtectionMode binding_mode;
    ProtectionMode target_mode;
    // False hands CheckProtection no server channel; then even kRequire with a differing binding
    // lets the login in.
    bool tls;
    std::optional<Binding> sent_binding;
    std::optional<std::u16string> sent_target;
    const char* want;  // a substring of the reason; "" lets the login in
  };
  using M = ProtectionMode;
  const std::u16string right = u"HTTP/Host.Example.Org";
  const std::u16string wrong = u"HTTP/attacker.example.org";
  // For either check, kOff ignores what was sent, kAccept refuses a wrong value but tolerates a
  // missing one, and kRequire refuses both. The checks add up: in the last case a matching binding
  // does not make up for a wrong target name.
  const Case cases[] = {
      {"accept, matching binding", M::kAccept, M::kOff, true, channel, {}, ""},
      {"accept, other binding", M::kAccept, M::kOff, true, other, {}, "channel binding"},
      {"accept, no binding", M::kAccept, M::kOff, true, {}, {}, ""},
      {"accept, zeros", M::kAccept, M::kOff, true, zeros, {}, ""},
      {"require, matching binding", M::kRequire, M::kOff, true, channel, {}, ""},
      {"require, other binding", M::kRequire, M::kOff, true, other, {}, "channel binding"},
      {"require, no binding", M::kRequire, M::kOff, true, {}, {}, "no channel binding"},
      {"require, zeros", M::kRequire, M::kOff, true, zeros, {}, "no channel binding"},
      {"off, other binding", M::kOff, M::kOff, true, other, {}, ""},
      {"no TLS channel: no binding check", M::kRequire, M::kOff, false, other, {}, ""},
      {"target accept, right", M::kOff, M::kAccept, true, {}, right, ""},
      {"target accept, wrong", M::kOff, M::kAccept, true, {}, wrong, "target name"},
      {"target accept, none", M::kOff, M::kAccept, true, {}, {}, ""},
      {"target require, none", M::kOff, M::kRequire, true, {}, {}, "no target name"},
      {"target require, second name", M::kOff, M::kRequire, false, {}, u"http/alias", ""},
      {"target off, wrong", M::kOff, M::kOff, true, {}, wrong, ""},
      {"both: binding right, target wrong", M::kRequire, M::kRequire, true, channel, wrong,
       "target name"},
  };
  for (const Case& c : cases) {
    ProtectionSettings settings;
    settings.channel_binding = c.binding_mode;
    settings.target_name = c.target_mode;
    // Matching any one entry is enough: "http/alias" passes through the second.
    settings.service_names = {"HTTP/host.example.org", "HTTP/alias"};
    ProtectionPairs pairs;
    // The pairs are filled in directly, not parsed, so the flag must be set by hand; the whole
    // table is about NTLMv2 logins.
    pairs.ntlmv2 = true;
    pairs.channel_bindings = c.sent_binding;
    pairs.target_name = c.sent_target;
    // The explicit optional is needed because a plain Binding and nullopt have no common type for
    // the conditional.
    const std::string reason =
        CheckProtection(settings, c.tls ? std::optional<Binding>(channel) : std::nullopt, pairs);
    // An empty `want` needs its own branch: find("") succeeds at 0 in any string, so the substring
    // check would accept every refusal.
    if (std::string(c.want).empty()) {
      EXPECT_EQ(reason, "") << c.name;
    } else {
      EXPECT_NE(reason.find(c.want), std::string::npos) << c.name << ": " << reason;
    }
  }
}

TEST(ProtectionMode, Names) {
  for (const ProtectionMode mode :
       {ProtectionMode::kOff, ProtectionMode::kAccept, ProtectionMode::kRequire}) {
    // The parsed result is an optional, so comparing it with a plain mode also fails when the name
    // is not recognised.
    EXPECT_EQ(ProtectionModeOf(ProtectionModeName(mode)), mode);
  }
  // Unlike service names, mode names are matched with regard to case; an unknown spelling gives an
  // empty result, not a default mode.
  EXPECT_FALSE(ProtectionModeOf("Require"));
}

}  // namespace
}  // namespace host::ntlmssp
