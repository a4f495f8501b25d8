// The NTLMSSP acceptor: one server side of the NTLM handshake (NEGOTIATE, CHALLENGE,
// AUTHENTICATE), shared by every front end of the host (HTTP NTLM and Negotiate, the
// ntlm_auth-compatible helper). It parses the client's tokens, builds the CHALLENGE, turns the
// AUTHENTICATE into an extended request record, has a LoginService run it, checks the MIC, tells
// the service the outcome, and returns it. It knows nothing of HTTP or of line protocols:
// front ends carry its tokens and map its outcome to their own answers.
//
// This header is the contract between the acceptor and its front ends. The implementation may add
// members and functions; it keeps the names below.
#ifndef VESKAR_HOST_NTLMSSP_ACCEPTOR_H_
#define VESKAR_HOST_NTLMSSP_ACCEPTOR_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "acceptor/login_service.h"
#include "acceptor/messages.h"  // Bytes, ChallengeMode, the base64 routines
#include "acceptor/protection.h"
#include "base/directory.h"
#include "framework.h"

namespace host::ntlmssp {

// Settings and services shared by every handshake of a front end; read-only while handshakes run.
struct AcceptorContext {
  ChallengeMode mode = ChallengeMode::kNtlmV2;
  int32_t level = 5;                    // LMCompatibilityLevel written into every record
  std::u16string target;                // TargetName and MsvAvNbDomainName
  std::u16string computer = u"VESKAR";  // MsvAvNbComputerName
  std::chrono::seconds handshake_timeout{30};
  bool trace = false;     // run the method with tracing on and return its trace lines
  std::string front_end;  // "serve", "ntlm-auth", ... (the login service's logs)
  acceptor::LoginService* service = nullptr;  // runs every login
  ProtectionSettings protection;  // channel binding and target name checks (off by default)
};

// The outcome of one AUTHENTICATE: what a front end answers and what it logs. It carries no
// password, hash or response; the exported session key is wiped by the destructor.
struct LoginOutcome {
  LoginOutcome() = default;
  LoginOutcome(const LoginOutcome&) = delete;
  LoginOutcome& operator=(const LoginOutcome&) = delete;
  LoginOutcome(LoginOutcome&&) noexcept;
  LoginOutcome& operator=(LoginOutcome&&) noexcept;
  ~LoginOutcome();

  bool authenticated = false;  // the method said status 6 and End 0, and the MIC (if any) held
  std::string user;            // UTF-8, as sent
  std::string domain;
  std::string lookup_user;  // the names the directory was asked for (DOMAIN\user split)
  std::string lookup_domain;
  std::string account_user;    // the directory's spelling of the user, when found
  std::string account_domain;  // and of its domain
  // The response kind: "NTLMv2", "NTLMv2+LMv2", "NTLM2", "NTLMv1", ..., or "LMv2" when the
  // method matched a 24-byte NT response as LMv2.
  std::string kind;
  std::string reason;              // why it was refused, empty when authenticated
  std::optional<int> retry_after;  // set when the guard refused the attempt
  bool mic_present = false;
  bool mic_checked = false;  // the method accepted, so the MIC could be checked
  bool mic_ok = false;
  int32_t status = 0;  // the reply's fields, when the method replied
  int32_t error_code = 0;
  int32_t detail_code = 0;
  int32_t veskar_result = 0;
  std::optional<int32_t> end_code;
  int fetches = 0;
  std::vector<std::string> trace_lines;  // when the context asks for tracing
  std::string protection;                // DescribePairs, when the front end checks either pair
  // Exported session key and the negotiated flags, for SPNEGO's mechListMIC.
  bool has_session_key = false;
  std::array<uint8_t, 16> exported_session_key{};
  uint32_t negotiated_flags = 0;
};

// The state of one handshake (one per HTTP connection, one per helper process). Moving to a new
// NEGOTIATE resets it; it keeps the server challenge, the CHALLENGE's flags and the NEGOTIATE and
// CHALLENGE bytes the MIC covers. The destructor wipes it.
struct Handshake {
  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();
  void Reset();

  bool challenged = false;
  std::array<uint8_t, 8> server_challenge{};
  uint32_t challenge_flags = 0;
  Bytes negotiate;  // the NEGOTIATE and CHALLENGE as sent, for the MIC
  Bytes challenge;
  std::chrono::steady_clock::time_point challenged_at{};
};

// One step of a handshake.
struct AcceptStep {
  enum class Kind {
    kChallenge,  // `token` is the CHALLENGE to send
    kDone,       // the AUTHENTICATE was judged: see `outcome`
    kBadToken,   // not a token a client sends, or malformed: `error` says why
    kError,      // an internal failure (no random challenge, no memory): `error` says what
  };
  Kind kind = Kind::kBadToken;
  Bytes token;
  LoginOutcome outcome;
  std::string error;
  bool unavailable = false;  // kError: the login service could not be reached (HTTP 503)
};

// Accept takes one decoded client token. A NEGOTIATE (re)starts the handshake and yields a
// CHALLENGE; an AUTHENTICATE after a CHALLENGE is judged (and spends the CHALLENGE, whatever the
// outcome); an AUTHENTICATE without one is refused. `client` names the peer for the gate and logs.
// `channel` is the MsvAvChannelBindings the connection's TLS channel gives (ChannelBindingsHash),
// nullopt without TLS. Never throws.
AcceptStep Accept(const AcceptorContext& context, Handshake& handshake,
                  std::span<const uint8_t> token, std::string_view client,
                  const std::optional<std::array<uint8_t, 16>>& channel = std::nullopt) noexcept;

// SplitLookupName gives the names the directory is asked for: `user` and `domain` as sent, or,
// when the domain is empty and the user name reads DOMAIN\user or user@domain, its two parts.
struct SplitName {
  std::string user;
  std::string domain;
};
SplitName SplitLookupName(std::string_view user, std::string_view domain);

// ExportedSessionKey derives the exported session key of a login the method accepted from its
// reply's 32-byte sessionKey: the key exchange key is the first half for an NTLMv2 response
// (`nt_response_size` > 24) or with extended session security, else the second half (the NTLMv1
// session base key); with KEY_EXCH negotiated the exported key is the RC4 decryption of the
// client's EncryptedRandomSessionKey under it, else the key exchange key itself. nullopt when the
// reply holds no key or KEY_EXCH comes without a 16-byte encrypted key.
std::optional<std::array<uint8_t, 16>> ExportedSessionKey(
    std::span<const uint8_t, 32> reply_session_key, size_t nt_response_size,
    uint32_t negotiated_flags, std::span<const uint8_t> encrypted_random_session_key);

// MicMatches checks an AUTHENTICATE's MIC: HMAC-MD5 under the exported session key over the
// NEGOTIATE, the CHALLENGE and the AUTHENTICATE with its MIC field zeroed, compared in constant
// time.
bool MicMatches(std::span<const uint8_t, 16> exported_session_key,
                std::span<const uint8_t> negotiate, std::span<const uint8_t> challenge,
                std::span<const uint8_t> authenticate, std::span<const uint8_t, 16> mic);

// DescribeOutcome is the log line of an AUTHENTICATE (names quoted with control characters
// escaped, the response kind, the MIC, the outcome and the method's codes; never a secret).
std::string DescribeOutcome(const LoginOutcome& outcome);

// The text helpers the front ends use with the outcome (base/text.h).
using host::EqualsIgnoringAsciiCase;
using host::QuoteForLog;

// ChallengeTarget is the CHALLENGE's TargetName: `option` when given (1-15 printable ASCII
// characters, else nullopt), else the directory's domain (the first account's that has one) when
// it is such a name, else DOMAIN. Every front end chooses it this way.
std::optional<std::u16string> ChallengeTarget(const std::string& option,
                                              const Directory& directory);

// The response kinds a level lets in beside NTLMv2 and LMv2 (empty at level 5), for the warning
// a front end prints at start.
std::string KindsLetInBelowLevel5(int32_t level);

// ChallengeModeName is "ntlmv2", "ntlm2" or "ntlmv1".
const char* ChallengeModeName(ChallengeMode mode);

}  // namespace host::ntlmssp

#endif  // VESKAR_HOST_NTLMSSP_ACCEPTOR_H_
