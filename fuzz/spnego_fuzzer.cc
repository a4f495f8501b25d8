// libFuzzer target over the SPNEGO codec of HTTP Negotiate: the input is one client token. It
// aborts unless a token the parser accepts is strict DER (read leniently, as BER, and written
// back in DER, it gives the same bytes), a parsed token's fields fit inside the input, a parsed
// MechTypeList reads back the same inside a NegTokenInit of its own, and a NegTokenResp built from
// the parsed fields parses back to them. The input's first 20 bytes also serve as a session key and
// flags: a signature made over the rest must verify, and fail with one bit of its checksum or
// sequence number changed (and, without extended session security, still verify with its random pad
// changed).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>

#include "acceptor/spnego.h"

namespace {

namespace ns = host::ntlmssp::spnego;

void Require(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "spnego invariant violated: %s\n", what);
    std::abort();
  }
}

// Wrap returns `tag` with a definite DER length around `content`.
host::Bytes Wrap(uint8_t tag, const host::Bytes& content) {
  host::Bytes out = {tag};
  const size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else if (n < 0x10000) {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x83, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
                           static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// ReencodeBer reads `input` as a series of BER elements, leniently (long-form and indefinite
// lengths, the latter taken as the rest of the enclosing input, as a careless reader would), and
// writes them back in DER, constructed elements' contents in turn; nullopt when it cannot read
// them at all. For DER the result is the input itself. Each level of nesting takes at least two
// bytes of the input, which bounds the recursion.
std::optional<host::Bytes> ReencodeBer(std::span<const uint8_t> input) {
  host::Bytes out;
  while (!input.empty()) {
    if (input.size() < 2 || (input[0] & 0x1f) == 0x1f) {
      return std::nullopt;
    }
    const uint8_t tag = input[0];
    size_t header = 2;
    size_t length = input[1];
    if (length == 0x80) {
      length = input.size() - header;
    } else if (length > 0x80) {
      const size_t octets = length & 0x7f;
      if (octets > 8 || input.size() - 2 < octets) {
        return std::nullopt;
      }
      length = 0;
      for (size_t i = 0; i < octets; ++i) {
        length = (length << 8) | input[2 + i];
      }
      header += octets;
    }
    if (length > input.size() - header) {
      return std::nullopt;
    }
    host::Bytes content(input.begin() + static_cast<ptrdiff_t>(header),
                        input.begin() + static_cast<ptrdiff_t>(header + length));
    if ((tag & 0x20) != 0) {
      std::optional<host::Bytes> inner = ReencodeBer(content);
      if (!inner) {
        return std::nullopt;
      }
      content = std::move(*inner);
    }
    const host::Bytes element = Wrap(tag, content);
    out.insert(out.end(), element.begin(), element.end());
    input = input.subspan(header + length);
  }
  return out;
}

void CheckToken(std::span<const uint8_t> input) {
  const std::optional<ns::ClientToken> token = ns::ParseClientToken(input);
  if (!token) {
    return;
  }
  const std::optional<host::Bytes> der = ReencodeBer(input);
  Require(der && std::equal(der->begin(), der->end(), input.begin(), input.end()),
          "an accepted token is not strict DER");
  Require(token->mech_types.size() <= input.size(), "mechTypes larger than the input");
  Require(!token->mech_token || token->mech_token->size() <= input.size(), "mechToken size");
  Require(!token->mech_list_mic || token->mech_list_mic->size() <= input.size(), "MIC size");
  Require(token->init || token->mech_types.empty(), "mechTypes in a NegTokenResp");
  Require(!token->ntlm_first || token->offers_ntlm, "NTLMSSP first but not offered");

  if (token->init) {
    const host::Bytes again = Wrap(0xa0, Wrap(0x30, Wrap(0xa0, token->mech_types)));
    const std::optional<ns::ClientToken> reread = ns::ParseClientToken(again);
    Require(reread && reread->init, "own NegTokenInit refused");
    Require(reread->mech_types == token->mech_types, "mechTypes changed");
    Require(reread->offers_ntlm == token->offers_ntlm && reread->ntlm_first == token->ntlm_first,
            "NTLMSSP offer changed");
  }

  const ns::NegState state = token->neg_state.value_or(ns::NegState::kAcceptIncomplete);
  const host::Bytes none;
  const host::Bytes& response = token->mech_token ? *token->mech_token : none;
  const host::Bytes& mic = token->mech_list_mic ? *token->mech_list_mic : none;
  const host::Bytes built = ns::BuildNegTokenResp(state, token->offers_ntlm, response, mic);
  const std::optional<ns::ClientToken> back = ns::ParseClientToken(built);
  Require(back && !back->init, "own NegTokenResp refused");
  Require(back->neg_state == state, "negState changed");
  Require(back->supported_mech.has_value() == token->offers_ntlm, "supportedMech changed");
  Require(back->mech_token.value_or(none) == response, "responseToken changed");
  Require(back->mech_list_mic.value_or(none) == mic, "mechListMIC changed");
}

void CheckSignature(std::span<const uint8_t> input) {
  if (input.size() < 20) {
    return;
  }
  const std::span<const uint8_t, 16> key = input.first<16>();
  uint32_t flags = 0;
  std::memcpy(&flags, input.data() + 16, sizeof flags);
  const std::span<const uint8_t> message = input.subspan(20);
  std::array<uint8_t, 16> mic =
      ns::Signature(key, flags, ns::Direction::kClientToServer, 0, message);
  Require(ns::VerifyMechListMic(key, flags, message, mic), "own signature refused");
  // A checksum or sequence number bit; the random pad (bytes 4-7 without extended session
  // security) is not compared, so changing it must not matter.
  std::array<uint8_t, 16> padded = mic;
  padded[4 + (message.size() % 4)] ^= 0x01;
  Require(ns::VerifyMechListMic(key, flags, message, padded) == ((flags & 0x00080000) == 0),
          "the random pad compared, or a changed checksum accepted");
  mic[8 + (message.size() % 8)] ^= 0x01;
  Require(!ns::VerifyMechListMic(key, flags, message, mic), "altered signature accepted");

  host::Bytes sealed(message.begin(), message.end());
  ns::MessageSecurity security(key, flags, ns::Direction::kServerToClient);
  const std::array<uint8_t, 16> first = security.Seal(0, sealed);
  const std::array<uint8_t, 16> second = security.Sign(1, message);
  Require(first[0] == 1 && second[0] == 1, "signature version");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  CheckToken(input);
  CheckSignature(input);
  return 0;
}
