// The MS-CHAP check of veskar-ntlm-auth (--request-nt-key, as FreeRADIUS's mschap module runs
// ntlm_auth): one 24-byte NT response to an 8-byte challenge, checked by the method in a
// pre-extended request record, and on a match the NT key (MD4 of the NT hash) from the reply.
//
// MS-CHAP (v1 and v2, and so EAP-MSCHAPv2 and PEAP) proves the password with an NTLMv1 response
// of the NT hash, and the key it derives its MPPE keys from is MD4 of that hash. The method also
// accepts a 24-byte response keyed by the LM hash (its second pass) and a 24-byte LMv2 response;
// after those the reply's key is not MD4 of the NT hash. So CheckNtResponse tells the match kinds
// apart from what the method did (password fetches, result codes, trace lines, the key's shape)
// and accepts only an NTLMv1 match of the NT hash.
#ifndef VESKAR_HOST_HELPER_NT_KEY_H_
#define VESKAR_HOST_HELPER_NT_KEY_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acceptor/login_runner.h"
#include "acceptor/login_service.h"
#include "base/directory.h"
#include "framework.h"

namespace host::helper {

// The levels at which the method runs the 24-byte checks; at 5 it accepts only NTLMv2 and LMv2.
inline constexpr int32_t kMaxNtKeyLevel = 4;

struct NtKeyRequest {
  NtKeyRequest() = default;
  NtKeyRequest(const NtKeyRequest&) = delete;
  NtKeyRequest& operator=(const NtKeyRequest&) = delete;
  ~NtKeyRequest();

  std::string user;  // UTF-8
  std::string domain;
  std::array<uint8_t, 8> challenge{};
  std::array<uint8_t, 24> nt_response{};
  int32_t level = kMaxNtKeyLevel;
};

// Which check of the method matched.
enum class Match {
  kNone,      // nothing matched, or the login was refused
  kNtlmV1,    // the NTLMv1 response of the NT hash: the only one MS-CHAP may use
  kLmV2,      // a 24-byte LMv2 response (first pass, errorCode 222)
  kLmPass,    // a response keyed by the LM hash (second password fetch)
  kUnproven,  // authenticated, but the signs do not show which check matched
};
const char* MatchName(Match match);

// What the method did, with the trace lines it wrote: what decides the match kind.
using acceptor::MethodRun;

// ClassifyMatch names the check that matched. Only kNtlmV1 when every sign agrees: authenticated,
// one password fetch, errorCode and detailCode 0, no failed NTLMv1 comparison in the trace, and
// the pre-extended key layout of a 24-byte match (MD4 of the hash, then its first 8 bytes, then 8
// zero bytes), which an LMv2 match (16 bytes and 16 zero bytes) does not have.
Match ClassifyMatch(const MethodRun& run);

struct NtKeyOutcome {
  NtKeyOutcome() = default;
  NtKeyOutcome(const NtKeyOutcome&) = delete;
  NtKeyOutcome& operator=(const NtKeyOutcome&) = delete;
  ~NtKeyOutcome();

  bool accepted = false;  // an NTLMv1 match of the NT hash: nt_key holds MD4 of the NT hash
  Match match = Match::kNone;
  bool in_directory = false;
  bool unavailable = false;  // the login service could not run it (veskar-authd unreachable)
  std::string account_user;  // the directory's spelling
  std::string reason;        // why it was refused, for the log
  std::string failure_text;  // what ntlm_auth prints on a refusal, "Logon failure (0xc000006d)"
  MethodRun run;
  std::array<uint8_t, 16> nt_key{};
};

// CheckNtResponse builds the pre-extended record of `request`, has `service` run the method on it
// with tracing on, judges the reply and concludes the login with the judgement. Never throws.
void CheckNtResponse(acceptor::LoginService& service, const NtKeyRequest& request,
                     NtKeyOutcome* outcome) noexcept;

// BuildPreExtRecord writes the AuthRequest_PreExt of `request`: request 1, the challenge, the
// 24-byte response and its length, the user in loginName and userName, the domain, the level.
// It returns an empty string, or why the names do not fit (or are not UTF-8).
std::string BuildPreExtRecord(const NtKeyRequest& request, Bytes* record);

// FailureText is the line ntlm_auth prints for a refused login, chosen from the method's
// errorCode: expired passwords get the texts FreeRADIUS turns into MS-CHAP error 648.
std::string FailureText(const MethodRun& run, bool in_directory);

}  // namespace host::helper

#endif  // VESKAR_HOST_HELPER_NT_KEY_H_
