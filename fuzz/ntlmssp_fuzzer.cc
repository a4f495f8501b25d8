// libFuzzer target over the host's NTLMSSP acceptor: the input is one client token, taken both as
// raw bytes and as the base64 text of an Authorization header, and parsed as the answer to a
// CHALLENGE with and without Unicode. It aborts unless a parsed AUTHENTICATE's layout is one of
// the five (short ones included), its fields are slices of the token, a MIC is read only from a
// layout that has one, the MIC check and the key derivation stay inside their inputs, and a
// record built from it keeps every name and response inside its field, with the names' zero units
// in place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

#include "ntlmssp/acceptor.h"
#include "ntlmssp/messages.h"

namespace {

namespace ns = host::ntlmssp;

void Require(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "ntlmssp invariant violated: %s\n", what);
    std::abort();
  }
}

uint32_t Load32(const ns::Record& r, size_t at) {
  return static_cast<uint32_t>(r[at] | (r[at + 1] << 8) | (r[at + 2] << 16)) |
         (static_cast<uint32_t>(r[at + 3]) << 24);
}

bool ZeroUnitAt(const ns::Record& r, size_t field, size_t size, size_t units) {
  return 2 * units + 1 < size && r[field + 2 * units] == 0 && r[field + 2 * units + 1] == 0;
}

void CheckToken(std::span<const uint8_t> token, uint32_t challenge_flags) {
  const ns::ParsedToken parsed = ns::ParseToken(token, challenge_flags);
  if (parsed.error != ns::TokenError::kNone) {
    return;
  }
  Require(parsed.type == ns::kNegotiateType || parsed.type == ns::kAuthenticateType, "type");
  if (parsed.type == ns::kNegotiateType) {
    ns::ChallengeOptions options;
    options.client_flags = parsed.negotiate.flags;
    const ns::Bytes challenge = ns::BuildChallenge(options);
    Require(ns::ParseToken(challenge).error == ns::TokenError::kType, "own CHALLENGE refused");
    return;
  }
  const ns::AuthenticateMessage& m = parsed.authenticate;
  const size_t h = m.header_size;
  Require(h == ns::kAuthenticateHeaderShort || h == ns::kAuthenticateHeaderKey ||
              h == ns::kAuthenticateHeaderFlags || h == ns::kAuthenticateHeaderVersion ||
              h == ns::kAuthenticateHeaderMic,
          "layout");
  Require(h <= token.size(), "header inside the token");
  Require(m.has_flags == (h >= ns::kAuthenticateHeaderFlags), "flags only in a layout with them");
  Require(m.has_flags || m.flags == challenge_flags, "short layout takes the CHALLENGE's flags");
  Require(!m.mic_announced || h == ns::kAuthenticateHeaderMic, "MIC only in the full layout");
  Require(m.encrypted_session_key.size() <= token.size(), "session key within the token");
  {
    const std::array<uint8_t, 16> key = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    const std::array<uint8_t, 8> other = {1, 2, 3, 4, 5, 6, 7, 8};
    (void)ns::MicMatches(key, other, other, token, m.mic);
    std::array<uint8_t, 32> reply{};
    reply.fill(0x5a);
    (void)ns::ExportedSessionKey(reply, m.nt_response.size(), m.flags, m.encrypted_session_key);
  }
  const size_t total = m.lm_response.size() + m.nt_response.size() + m.domain.size() +
                       m.user.size() + m.workstation.size();
  Require(m.lm_response.size() <= token.size() && m.nt_response.size() <= token.size() &&
              m.user.size() <= token.size() && m.domain.size() <= token.size() &&
              m.workstation.size() <= token.size() && total <= 5 * token.size(),
          "fields within the token");
  ns::Record record;
  record.fill(0xee);
  const ns::RecordError error = ns::BuildRecord(m, {1, 2, 3, 4, 5, 6, 7, 8}, 3, &record);
  if (error != ns::RecordError::kNone) {
    return;
  }
  const uint32_t nt_length = Load32(record, 36);
  const uint32_t lm_length = Load32(record, 40);
  Require(nt_length == m.nt_response.size() && nt_length >= 24 && nt_length <= 1024, "NT length");
  Require(lm_length == m.lm_response.size() && lm_length <= 1024, "LM length");
  Require(std::memcmp(&record[44], m.nt_response.data(), nt_length) == 0, "NT response");
  const std::optional<ns::Names> names = ns::NamesOf(m);
  Require(names.has_value(), "names of a built record");
  Require(!names->user.empty(), "user name");
  Require(ZeroUnitAt(record, 2092, 512, names->user.size()), "loginName zero unit");
  Require(ZeroUnitAt(record, 2604, 128, names->domain.size()), "domainName zero unit");
  Require(ZeroUnitAt(record, 2732, 272, names->user.size()), "userName zero unit");
  Require(Load32(record, 4) == 1 && Load32(record, 0) == 0 && Load32(record, 3036) == 3,
          "request, domainAuthFlag, level");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckToken(std::span<const uint8_t>(data, size), ns::kNegotiateUnicode);
  CheckToken(std::span<const uint8_t>(data, size), ns::kNegotiateOem | ns::kNegotiateKeyExchange);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<ns::Bytes> decoded = ns::DecodeBase64(text)) {
    Require(decoded->size() <= ns::kMaxTokenSize, "decoded size");
    Require(ns::DecodeBase64(ns::EncodeBase64(*decoded)) == decoded, "base64 round trip");
    CheckToken(*decoded, ns::kNegotiateUnicode);
  }
  return 0;
}
