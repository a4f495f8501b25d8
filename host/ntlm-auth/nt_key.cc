/*
 * Runs one NT response through the login service and decides from what the run left behind which
 * comparison matched. CheckNtResponse sets the order: BuildPreExtRecord fills the record, the
 * service runs it, ClassifyMatch judges the run, and Conclude reports the verdict back. The
 * MethodRun inside the outcome links the steps, since both ClassifyMatch and FailureText read it.
 * The key bytes reach nt_key only on a kNtlmV1 verdict.
 */
#include "ntlm-auth/nt_key.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "acceptor/acceptor.h"
#include "base/text.h"
#include "records.h"
#include "result_codes.h"
#include "wipe.h"

namespace host::helper {

NtKeyRequest::~NtKeyRequest() {
  SecureWipe(challenge.data(), challenge.size());
  SecureWipe(nt_response.data(), nt_response.size());
}

// The array outlives CheckNtResponse so that the caller can print the key, so the wipe has to wait
// until the outcome itself goes.
NtKeyOutcome::~NtKeyOutcome() {
  SecureWipe(nt_key.data(), nt_key.size());
}

const char* MatchName(Match match) {
  switch (match) {
    case Match::kNone:
      return "none";
    case Match::kNtlmV1:
      return "NTLMv1";
    case Match::kLmV2:
      return "LMv2";
    case Match::kLmPass:
      return "LM-hash";
    case Match::kUnproven:
      return "unproven";
  }
  // Reached only by a value outside the enum. With no default case, a compiler can warn when a new
  // Match has no name here.
  return "?";
}

namespace {

// The method's trace line when the NTLMv1 comparison of the NT hash (or, in the second pass, of
// the LM hash) fails.
constexpr std::string_view kNtlmV1Failed = "NTLMv1 E_P24 wrong password";

// ORs the whole range instead of stopping at the first non-zero byte, so the loop's length does
// not depend on key bytes. An empty range counts as zero.
bool AllZero(const uint8_t* p, size_t n) {
  uint8_t any = 0;
  for (size_t i = 0; i < n; ++i) {
    any |= p[i];
  }
  return any == 0;
}

// PutName writes `name` as UTF-16LE with its zero unit into a field of `size` bytes.
bool PutName(std::u16string_view name, uint8_t* field, size_t size) {
  // The + 1 makes room for the zero unit: a 42-byte field takes a name of 20 units (21 * 2 = 42)
  // but not one of 21.
  if ((name.size() + 1) * 2 > size) {
    return false;
  }
  // Low byte first, whatever the host's byte order. The zero unit is not stored here, so the field
  // must already be zero, as BuildPreExtRecord's assign leaves it.
  for (size_t i = 0; i < name.size(); ++i) {
    field[2 * i] = static_cast<uint8_t>(name[i] & 0xff);
    field[2 * i + 1] = static_cast<uint8_t>(name[i] >> 8);
  }
  return true;
}

}  // namespace

Match ClassifyMatch(const MethodRun& run) {
  const bool authenticated =
      run.replied && run.status == LSM_STATUS_AUTHENTICATED && run.end_code == 0;
  if (!authenticated) {
    return Match::kNone;
  }
  // Must come before the trace test: the failed NT-hash pass can leave a kNtlmV1Failed line, and
  // with two fetches the next branch would return kUnproven.
  if (run.fetches >= 2) {
    return Match::kLmPass;  // the NT-hash pass fetched once and failed
  }
  const bool v1_failed = std::any_of(
      run.trace_lines.begin(), run.trace_lines.end(),
      [](const std::string& line) { return line.find(kNtlmV1Failed) != std::string::npos; });
  const uint8_t* key = run.session_key.data();
  const bool v2_layout = AllZero(key + 16, 16);
  // Any one of these signs rules out NTLMv1. One fetch with bytes 16 to 31 all zero gives kLmV2;
  // the same key with no fetch counted gives kUnproven.
  if (run.error_code == kWrongPassword || v1_failed || v2_layout) {
    return run.fetches == 1 ? Match::kLmV2 : Match::kUnproven;
  }
  // Bytes 16 to 31 are known not to be all zero here, so zeros in 24 to 31 mean that the non-zero
  // part lies in 16 to 23, where the hash's first 8 bytes belong.
  if (run.fetches == 1 && run.error_code == 0 && run.detail_code == 0 && AllZero(key + 24, 8)) {
    return Match::kNtlmV1;
  }
  return Match::kUnproven;
}

// On an error the record is already sized and may be partly filled, so the caller must drop it. An
// empty domain is accepted and leaves its field zero; an empty user is not.
std::string BuildPreExtRecord(const NtKeyRequest& request, Bytes* record) {
  record->assign(sizeof(AuthRequest_PreExt), 0);
  auto* r = reinterpret_cast<AuthRequest_PreExt*>(record->data());
  const std::optional<std::u16string> user = Utf8ToUtf16(request.user);
  const std::optional<std::u16string> domain = Utf8ToUtf16(request.domain);
  if (!user || !domain) {
    return "a name is not UTF-8";
  }
  if (user->empty()) {
    return "no user name";
  }
  if (!PutName(*user, r->loginName, sizeof r->loginName) ||
      !PutName(*user, r->userName, sizeof r->userName)) {
    return "user name too long";
  }
  if (!PutName(*domain, r->domainName, sizeof r->domainName)) {
    return "domain name too long";
  }
  StoreI32(r->request, LSM_REQUEST_AUTHENTICATE);
  std::memcpy(r->serverChallenge, request.challenge.data(), sizeof r->serverChallenge);
  StoreI32(r->ntResponseLength, static_cast<int32_t>(request.nt_response.size()));
  std::memcpy(r->ntResponse, request.nt_response.data(), request.nt_response.size());
  StoreI32(r->LMCompatibilityLevel, request.level);
  return "";
}

// The method's own code counts only for a known account that got a reply. Otherwise the
// wrong-password text is used, so an unknown user reads the same as a bad password.
std::string FailureText(const MethodRun& run, bool in_directory) {
  return TextOfResult(in_directory && run.replied ? run.error_code : kWrongPassword).failure;
}

// Expects a fresh outcome: the early returns set only the texts and rely on the defaults accepted
// = false and match = kNone.
void CheckNtResponse(acceptor::LoginService& service, const NtKeyRequest& request,
                     NtKeyOutcome* outcome) noexcept {
  try {
    if (request.level < 0 || request.level > kMaxNtKeyLevel) {
      outcome->reason = "level above 4 runs no 24-byte check";
      outcome->failure_text = FailureText(outcome->run, false);
      return;
    }
    Bytes record;
    const std::string built = BuildPreExtRecord(request, &record);
    if (!built.empty()) {
      outcome->reason = built;
      outcome->failure_text = FailureText(outcome->run, false);
      return;
    }
    acceptor::LoginRequest login;
    std::memcpy(login.record.data(), record.data(), record.size());
    login.record_size = record.size();
    login.lookup_user = request.user;
    login.lookup_domain = request.domain;
    login.front_end = "ntlm-auth";
    login.client = "mschap";
    login.trace = true;  // the trace tells the match kinds apart
    acceptor::LoginResult result = service.Run(login);
    // Nothing ran, so there is nothing to classify and Conclude is not called. The unavailable
    // flag lets the caller tell an outage from a lockout.
    if (result.kind != acceptor::LoginResult::Kind::kRan) {
      outcome->unavailable = result.kind == acceptor::LoginResult::Kind::kUnavailable;
      outcome->reason = outcome->unavailable ? "the login service is unavailable: " + result.error
                                             : std::string("too many failed logins");
      outcome->failure_text = FailureText(outcome->run, false);
      return;
    }
    outcome->in_directory = result.found;
    outcome->account_user = result.account_user;
    MethodRun& run = outcome->run;
    run.veskar_result = result.veskar_result;
    run.end_code = result.end_code;
    run.fetches = result.fetches;
    // Moved, not copied: from here on the trace and the session key are to be read from run, not
    // from result.
    run.trace_lines = std::move(result.trace_lines);
    run.replied = result.replied;
    run.status = result.status;
    run.error_code = result.error_code;
    run.detail_code = result.detail_code;
    run.session_key = std::move(result.session_key);
    outcome->match = ClassifyMatch(run);
    if (outcome->match == Match::kNtlmV1) {
      std::memcpy(outcome->nt_key.data(), run.session_key.data(), outcome->nt_key.size());
      outcome->accepted = true;
    } else if (outcome->match != Match::kNone) {
      outcome->reason = std::string("matched ") + MatchName(outcome->match) +
                        ", not NTLMv1 of the NT hash: no NT key";
    }
    // ClassifyMatch and the copy into nt_key must both come before this, as they read the session
    // key.
    run.session_key.clear();
    // Only an NTLMv1 match of the NT hash logs the user in: any other counts as a failure.
    service.Conclude(result, outcome->accepted, outcome->reason);
    if (!outcome->accepted) {
      outcome->failure_text = FailureText(run, outcome->in_directory);
    }
  } catch (const std::exception& e) {
    // Conclude may throw after accepted and nt_key were set, so both are taken back: a login that
    // was not concluded must not hand out a key.
    outcome->accepted = false;
    SecureWipe(outcome->nt_key.data(), outcome->nt_key.size());
    outcome->reason = std::string("internal failure: ") + e.what();
    outcome->failure_text = "Logon failure (0xc000006d)";
  }
}

}  // namespace host::helper
