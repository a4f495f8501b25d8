/*
 * Predicts the reply to a login by walking the verification rules, with no hash compared. Expect
 * runs an NT-hash pass and, if nothing matched, an LM-hash pass; each pass fetches through
 * FetchResult, picks checks by response length and level, and asks Matches whether they accept.
 * Both passes write into one Expected, so a code left by the first can survive the second.
 */
#include "expect.h"

namespace host {
namespace {

using ntlm_client::Form;
using ntlm_client::KeySource;
using ntlm_client::Kind;

// FetchResult is the code a password-hash step returns for one fetch of `account`.
int32_t FetchResult(const Account& account) {
  if (account.result == -222) {
    return -5042;
  }
  if (account.result != 0) {
    return account.result;
  }
  // Expiry blocks only when no grace login is left: expired with grace_logins 2 gives 0, with
  // grace_logins 0 gives -5042. A nonzero account.result has already won by here.
  if (account.expired && account.grace_logins == 0) {
    return -5042;
  }
  return 0;
}

enum class Check { kNtlmV2, kDes24, kNtlm2, kPreNtLm, kLmV2 };

// Matches says whether `check`, run in the pass of `pass`, accepts the client's response: the
// response must be of that check's family and keyed by the pass's hash with the right password.
bool Matches(const ntlm_client::Login& login, Check check, KeySource pass, bool password_right) {
  if (!password_right || login.kind == Kind::kRaw) {
    return false;
  }
  // Without an explicit key the kind decides the hash, and a right password still fails in the
  // pass of the other hash.
  const KeySource key = login.key.value_or(
      (login.kind == Kind::kLm || login.kind == Kind::kPreNtLmHash) ? KeySource::kLmHash
                                                                    : KeySource::kNtHash);
  if (key != pass) {
    return false;
  }
  switch (check) {
    case Check::kNtlmV2:
      return login.kind == Kind::kNtlmV2;
    case Check::kDes24:
      return login.kind == Kind::kLm || login.kind == Kind::kNtlmV1;
    case Check::kNtlm2:
      return login.kind == Kind::kNtlm2Session;
    case Check::kPreNtLm:
      return login.kind == Kind::kPreNtLmHash && pass == KeySource::kLmHash;
    case Check::kLmV2:
      return login.kind == Kind::kLmV2;
  }
  return false;
}

}  // namespace

Expected Expect(const ntlm_client::Login& login, const Account& account, bool password_right) {
  const ntlm_client::ResponsePair responses = ntlm_client::Responses(login);
  const int32_t nt_length =
      login.nt_response_length.value_or(static_cast<int32_t>(responses.nt.size()));
  const int32_t lm_length =
      login.lm_response_length.value_or(static_cast<int32_t>(responses.lm.size()));
  const int32_t level = login.lm_compatibility_level;
  const bool ext = login.form == Form::kExt;

  Expected e{ntlm_client::kStatusFailed, login.error_code, login.detail_code, 0, false};
  for (KeySource pass : {KeySource::kNtHash, KeySource::kLmHash}) {
    ++e.fetches;
    // A failed fetch ends the login without trying the other hash; a result of 223 is reported as
    // -223.
    if (const int32_t r = FetchResult(account); r != 0) {
      e.status = ntlm_client::kStatusFailed;
      e.error_code = r == 223 ? -223 : r;
      e.detail_code = 0;
      return e;
    }
    // Only error_code is cleared per pass. An LM-keyed 24-byte kLm response at level 2, not in the
    // extended form, fails the NT pass with 222/222 and matches in the LM pass: error_code 0,
    // detail_code still 222, fetches 2.
    e.error_code = 0;
    bool matched = false;
    auto fail = [&e](int32_t error, int32_t detail) {
      e.error_code = error;
      e.detail_code = detail;
    };
    if (nt_length > 16 && nt_length != 24) {
      matched = Matches(login, Check::kNtlmV2, pass, password_right);
      if (!matched) {
        fail(222, 0);
      }
    } else if (level <= 4 && nt_length == 24) {
      if (ext) {
        // No codes are written by the extended form's 24-byte check.
        matched = (lm_length > 7 && Matches(login, Check::kNtlm2, pass, password_right)) ||
                  Matches(login, Check::kDes24, pass, password_right);
      } else {
        matched = Matches(login, Check::kDes24, pass, password_right);
        if (!matched) {
          fail(222, 222);
        }
      }
    } else if (pass == KeySource::kLmHash && level <= 3) {
      // Reached with at most 16 bytes of NT response. At level 4 such a response gets no check in
      // either pass and fails with error_code 0 and the login's own detail_code.
      matched = Matches(login, Check::kPreNtLm, pass, password_right);
      if (!matched) {
        fail(222, 0);
      }
    }
    // A second try after the 24-byte check, and the sole check for this length at level 5.
    if (!matched && nt_length == 24) {
      matched = Matches(login, Check::kLmV2, pass, password_right);
      if (!matched) {
        fail(222, 222);
      }
    }
    if (matched) {
      e.status = ntlm_client::kStatusAuthenticated;
      e.key_set = true;
      return e;
    }
  }
  return e;
}

}  // namespace host
