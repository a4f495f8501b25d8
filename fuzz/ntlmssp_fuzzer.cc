// libFuzzer target over the host's NTLMSSP acceptor: the input is one client token, taken both as
// raw bytes and as the base64 text of an Authorization header, and parsed as the answer to a
// CHALLENGE with and without Unicode. It aborts unless a parsed AUTHENTICATE's layout is one of
// the five (short ones included), its fields are slices of the token, a MIC is read only from a
// layout that has one, the MIC check and the key derivation stay inside their inputs, and a
// record built from it keeps every name and response inside its field, with the names' zero units
// in place. The input then goes through the whole acceptor, with the real libveskar.so and the
// built-in directory, as the AUTHENTICATE answering a fresh CHALLENGE, and through the HTTP front
// end as a Negotiate (SPNEGO) and an NTLM token: no forged token may log in, and no input may make
// either answer anything but a refusal.
#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "acceptor/acceptor.h"
#include "acceptor/messages.h"
#include "base/log.h"
#include "framework.h"
#include "records.h"
#include "serve/http_auth.h"

namespace {

namespace ns = host::ntlmssp;

void Require(bool ok, const char* what) {
  if (!ok) {
    (void)std::fprintf(stderr, "ntlmssp invariant violated: %s\n", what);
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
    const host::Bytes challenge = ns::BuildChallenge(options);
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
    // The extended protection pairs: a target name within the response, a check that names why.
    const ns::ProtectionPairs pairs = ns::ProtectionPairsOf(m.nt_response);
    Require(!pairs.target_name || pairs.target_name->size() * 2 <= m.nt_response.size(),
            "target name within the response");
    ns::ProtectionSettings settings;
    settings.channel_binding = ns::ProtectionMode::kRequire;
    settings.target_name = ns::ProtectionMode::kRequire;
    settings.service_names = {"HTTP/host.example.org"};
    const std::optional<std::array<uint8_t, 16>> channel = key;
    Require(!ns::CheckProtection(settings, channel, pairs).empty() ||
                (pairs.channel_bindings == channel && pairs.target_name),
            "require lets in only a matching binding with a known name");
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
  const uint32_t nt_length = Load32(record, offsetof(AuthRequest_Ext, ntResponseLength));
  const uint32_t lm_length = Load32(record, offsetof(AuthRequest_Ext, lmResponseLength));
  Require(nt_length == m.nt_response.size() && nt_length >= 24 && nt_length <= 1024, "NT length");
  Require(lm_length == m.lm_response.size() && lm_length <= 1024, "LM length");
  Require(std::memcmp(&record[offsetof(AuthRequest_Ext, ntResponse)], m.nt_response.data(),
                      nt_length) == 0,
          "NT response");
  const std::optional<ns::Names> names = ns::NamesOf(m);
  Require(names.has_value(), "names of a built record");
  Require(!names->user.empty(), "user name");
  Require(ZeroUnitAt(record, offsetof(AuthRequest_Ext, loginName), VESKAR_LOGIN_NAME_FIELD_SIZE,
                     names->user.size()),
          "loginName zero unit");
  Require(ZeroUnitAt(record, offsetof(AuthRequest_Ext, domainName), VESKAR_DOMAIN_NAME_FIELD_SIZE,
                     names->domain.size()),
          "domainName zero unit");
  Require(ZeroUnitAt(record, offsetof(AuthRequest_Ext, userName), VESKAR_USER_NAME_FIELD_SIZE,
                     names->user.size()),
          "userName zero unit");
  Require(Load32(record, offsetof(AuthRequest_Ext, request)) == 1 &&
              Load32(record, offsetof(AuthRequest_Ext, domainAuthFlag)) == 0 &&
              Load32(record, offsetof(AuthRequest_Ext, LMCompatibilityLevel)) == 3,
          "request, domainAuthFlag, level");
}

host::Directory* g_directory = nullptr;
framework::MethodLibrary* g_method = nullptr;
ns::AcceptorContext* g_context = nullptr;

void CheckAcceptor(std::span<const uint8_t> token) {
  // gss-ntlmssp's NEGOTIATE flags: every flag the CHALLENGE may grant.
  const uint8_t negotiate[] = {'N', 'T', 'L', 'M', 'S',  'S',  'P',  0,
                               1,   0,   0,   0,   0x37, 0x82, 0x08, 0xe2};
  ns::Handshake handshake;
  const ns::AcceptStep challenge = ns::Accept(*g_context, handshake, negotiate, "fuzz");
  Require(challenge.kind == ns::AcceptStep::Kind::kChallenge, "CHALLENGE for a NEGOTIATE");
  const ns::AcceptStep step = ns::Accept(*g_context, handshake, token, "fuzz");
  Require(step.kind != ns::AcceptStep::Kind::kError, "acceptor error");
  if (step.kind == ns::AcceptStep::Kind::kChallenge) {
    Require(handshake.challenged, "a NEGOTIATE restarts the handshake");
    return;
  }
  Require(!handshake.challenged, "the CHALLENGE is spent");
  if (step.kind == ns::AcceptStep::Kind::kDone) {
    Require(!step.outcome.authenticated, "a forged AUTHENTICATE logged in");
    Require(!step.outcome.has_session_key, "a refused login keeps a session key");
  }
}

void CheckHttp(std::span<const uint8_t> token) {
  const host::HttpAuth auth(*g_context);
  const std::string encoded = ns::EncodeBase64(token);
  for (const char* scheme : {"Negotiate ", "NTLM "}) {
    host::HttpConnectionAuth connection;
    const std::string value = scheme + encoded;
    const host::HttpAnswer answer = auth.Answer(value, connection, "fuzz");
    Require(answer.status == 400 || answer.status == 401, "HTTP answer other than a refusal");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  host::log::SetEnabled(false);
  std::string error;
  static std::unique_ptr<framework::MethodLibrary> method =
      framework::MethodLibrary::Load(VESKAR_LIBRARY_PATH, &error);
  if (!method) {
    (void)std::fprintf(stderr, "cannot load %s: %s\n", VESKAR_LIBRARY_PATH, error.c_str());
    std::abort();
  }
  static host::Directory directory = host::BuiltInDirectory();
  static host::acceptor::InProcessLoginService service(directory, *method);
  static ns::AcceptorContext context;
  context.service = &service;
  context.target = u"Domain";
  g_directory = &directory;
  g_method = method.get();
  g_context = &context;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CheckAcceptor(std::span<const uint8_t>(data, size));
  CheckHttp(std::span<const uint8_t>(data, size));
  CheckToken(std::span<const uint8_t>(data, size), ns::kNegotiateUnicode);
  CheckToken(std::span<const uint8_t>(data, size), ns::kNegotiateOem | ns::kNegotiateKeyExchange);
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (const std::optional<host::Bytes> decoded = ns::DecodeBase64(text)) {
    Require(decoded->size() <= ns::kMaxTokenSize, "decoded size");
    Require(ns::DecodeBase64(ns::EncodeBase64(*decoded)) == decoded, "base64 round trip");
    CheckToken(*decoded, ns::kNegotiateUnicode);
  }
  return 0;
}
